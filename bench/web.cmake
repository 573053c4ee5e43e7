# Static files against nginx with wrk: web_serve runs our web server alone
# on a prepared root; bench/web_bench.sh drives both (not a test).
# bench/web_template_bench.sh serves a 100-row template against the same
# page in PHP through the same web_serve.
zuva_program(web_serve SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_serve.cpp LIBS zuvahttpd)
# serverType 1 hosts are served through the API library beside it
add_dependencies(web_serve zuvahttpapi)
