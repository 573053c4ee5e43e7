# Writes the polkit action of zuvawatch (zuvawatch.policy.in beside this
# script) naming the program ZUVA_POLICY_PROGRAM (an absolute path) into the
# file ZUVA_POLICY_FILE. Included at configure time for the build tree and
# run by the install for the installed program.
string(REPLACE "&" "&amp;" ZUVA_POLICY_PATH "${ZUVA_POLICY_PROGRAM}")
string(REPLACE "<" "&lt;" ZUVA_POLICY_PATH "${ZUVA_POLICY_PATH}")
string(REPLACE ">" "&gt;" ZUVA_POLICY_PATH "${ZUVA_POLICY_PATH}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zuvawatch.policy.in ${ZUVA_POLICY_FILE} @ONLY)
