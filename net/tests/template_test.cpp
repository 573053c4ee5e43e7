// The template engine over real databases: tables of templates rendered
// over SQLite (through unixODBC) and over a private PostgreSQL, and the
// conditions on their own.
#include "net/template.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "db/odbc.h"
#include "db/tests/odbc_testdb.h"
#include "testsupport/testsupport.h"

namespace {

zt::PgCluster* gPg = nullptr;

// Runs once around the whole program rather than per test, so both backends share one cluster and
// one ODBC setup. A fatal failure in SetUp keeps googletest from running the tests, but TearDown
// still follows.
class Databases : public testing::Environment {
 public:
  void SetUp() override {
    // Assigned before the first assertion that can leave SetUp early, so TearDown has the object
    // to delete even when the cluster does not start.
    gPg = new zt::PgCluster;
    std::string error;
    ASSERT_TRUE(gPg->Start(&error)) << error;
    ASSERT_TRUE(gPg->CreateDatabase("pages", "zuva", "page-secret", &error)) << error;
    // Written before OdbcInit runs. The names pagelite and pagepg must match the values given to
    // the Backends instantiation, since the fixture connects by them.
    zt::WriteOdbcConfig({zt::SqliteDataSource("pagelite", zt::Root() + "/pages.db"),
                         gPg->DataSource("pagepg", "pages")});
    ASSERT_EQ(OdbcInit(), 1);
  }
  void TearDown() override {
    // Connections go first, so that none outlives the cluster it may lead to.
    OdbcCloseAll();
    delete gPg;
    gPg = nullptr;
  }
};

// The initializer registers the environment before main reaches RUN_ALL_TESTS. googletest owns the
// object from then on, so it must not be deleted here.
const testing::Environment* const gEnv = testing::AddGlobalTestEnvironment(new Databases);

using Vars = std::vector<std::pair<std::string, std::string>>;

class Templates : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    odbc_ = OdbcConnect(GetParam(), "zuva", "page-secret");
    // Zero is a valid handle; only a negative result counts as a failed connection.
    ASSERT_GE(odbc_, 0) << GetParam();
  }
  void TearDown() override { OdbcRelease(odbc_); }

  // Fresh tables for each case.
  void Reset() {
    // The drops tolerate missing tables, so the list works on a new database and after a previous
    // case. The rows of u start at 5 to stay apart from those of t, and its wide column a has room
    // for the overlong test values, so a refusal there cannot come from the column size.
    for (const char* sql :
         {"DROP TABLE IF EXISTS t", "DROP TABLE IF EXISTS u",
          "CREATE TABLE t (id INTEGER, name VARCHAR(40))",
          "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')",
          "CREATE TABLE u (id INTEGER, a VARCHAR(20000))",
          "INSERT INTO u VALUES (5, 'x'), (6, 'y'), (7, 'z')"}) {
      // The assertion returns from the function that holds it, which requires Reset to return
      // void.
      ASSERT_EQ(OdbcExecute(odbc_, sql), 1) << sql << ": " << OdbcLastError(odbc_);
    }
  }

  // Renders one template into memory over the fixture's connection. Template errors become part of
  // the returned page, so the cases compare text and need no separate status.
  std::string Render(const std::string& text, const Vars& vars = {}) {
    HttpVarTable table;
    TplVarsInit(&table);
    for (const auto& [name, value] : vars) TplVarsSet(&table, name.c_str(), value.c_str(), 0);
    MemBuf out;
    MemBufInit(&out);
    TplRenderText(text.data(), text.size(), odbc_, &table, &out);
    // Built from pointer and length because the buffer is not relied on to end with a zero byte,
    // and copied before MemBufFree releases it.
    std::string page(reinterpret_cast<const char*>(out.data), out.total);
    MemBufFree(&out);
    TplVarsFree(&table);
    return page;
  }

  int odbc_ = -1;
};

// The text that ends a page when the template itself is wrong. Error("x", 3) gives a closing body
// tag, then "x in line #3" between CRLFs. Failed SQL is different: it renders the ELSE branch with
// $error$ set.
std::string Error(const std::string& message, int line) {
  return "</body><b>\r\n" + message + " in line #" + std::to_string(line) + "<br>\r\n";
}

std::string Repeat(const std::string& s, int n) {
  std::string all;
  for (int i = 0; i < n; ++i) all += s;
  return all;
}

TEST_P(Templates, Table) {
  // a value that would move a cut statement's end behind its closing quote
  const std::string longValue = std::string(8170, 'v') + "' WHERE 1=1 OR a='";
  struct Case {
    const char* name;
    std::string text;
    Vars vars;
    std::string want;
    bool prefix;  // want is only the start of the page
  } cases[] = {
      {"loop", "<SELECT id FROM t ORDER BY id>[$loopcount$:$id$]</SELECT>", {},
       "[1:1][2:2][3:3]", false},
      {"no rows", "<SELECT id FROM t WHERE id=9>row<ELSE>none</SELECT>", {}, "none", false},
      {"failed query", "<SELECT * FROM missing>row<ELSE>$error$</SELECT>", {},
       "query failed in line #1 &lt;br&gt;", true},
      {"failed statement", "\n<INSERT INTO missing VALUES (1)>ok<ELSE>$error$</INSERT>", {},
       "\nstatement failed in line #2 &lt;br&gt;", true},
      {"statement", "<DELETE FROM t WHERE id=3></DELETE><SELECT id FROM t ORDER BY id>$id$</SELECT>",
       {}, "12", false},
      {"break", "<SELECT id FROM t ORDER BY id>[$id$<BREAK $id$ eq 2>|]</SELECT>end", {},
       "[1|][2end", false},
      {"break without rows", "<SELECT id FROM t WHERE id=9><BREAK 1 eq 1>x</SELECT>ok", {}, "ok",
       false},
      {"break outside a loop", "<IF 1><BREAK 1 eq 1></IF>", {}, Error("BREAK without SELECT", 1),
       false},
      {"conditions", "<IF 10 gt 9>a</IF><IF abc lt abd>b</IF><IF x>c</IF><IF>d</IF>", {}, "abc",
       false},
      {"two operands", "x\ny\n<IF a b>no</IF>", {}, "x\ny\n" + Error("syntax error in IF statement", 3),
       false},
      {"line after a loop", "<SELECT id FROM t>\n</SELECT><IF a b>", {},
       "\n\n\n" + Error("syntax error in IF statement", 2), false},
      {"escaped", "<p title='$v$'>$v$</p>", {{"v", "<b>'\"&\\"}},
       "<p title='&lt;b&gt;&#39;&quot;&amp;&#092;'>&lt;b&gt;&#39;&quot;&amp;&#092;</p>", false},
      {"unknown between known", "$a$ $zz$b$", {{"a", "1"}, {"b", "2"}}, "1 $zz2", false},
      {"request variable after columns", "<SELECT name FROM t WHERE id=1>$name$</SELECT>",
       {{"name", "request"}}, "a", false},
      {"IFRAME opens an IF block", "<IFRAME src=x>a</IFRAME>b", {}, "ab", false},
      {"<> stays in the statement", "<SELECT id FROM t WHERE id<>2 ORDER BY id>$id$</SELECT>", {},
       "13", false},
      {"65 blocks", Repeat("<IF 1>", 65), {}, Error("maximum recursion depth exceeded", 1), false},
      {"open at the end", "<SELECT id FROM t>x", {}, "x" + Error("/SELECT expected", 1), false},
      {"ELSE without block", "a<ELSE>b", {}, "a" + Error("ELSE without statement", 1), false},
      {"end without start", "</IF>", {}, Error("IF end without IF start", 1), false},
      {"end of another block", "<IF 1></SELECT>", {}, Error("/IF expected, but /SELECT found", 1),
       false},
      {"overlong update",
       "<UPDATE u SET a='$x$' WHERE id=5><ELSE>$error$</UPDATE>"
       "<SELECT a FROM u ORDER BY id>[$a$]</SELECT>",
       {{"x", longValue}},
       "statement failed in line #1 &lt;br&gt;statement too long after substitution[x][y][z]",
       false},
      {"overlong statement",
       "<UPDATE u SET a='" + std::string(8200, 'w') + "'><ELSE>$error$</UPDATE>"
       "<SELECT a FROM u ORDER BY id>[$a$]</SELECT>",
       {}, "statement failed in line #1 &lt;br&gt;statement too long[x][y][z]", false},
      {"value outside quotes", "<SELECT name FROM t WHERE id=$id$>$name$<ELSE>$error$</SELECT>",
       {{"id", "1 OR 1=1"}}, "query failed in line #1 &lt;br&gt;value of $id$ not allowed here",
       false},
      {"number outside quotes", "<SELECT name FROM t WHERE id=$id$>$name$</SELECT>",
       {{"id", "2"}}, "b", false},
      {"double quote inside double quotes",
       "<SELECT id FROM t WHERE \"name\"='$n$' OR name=\"$q$\">$id$<ELSE>$error$</SELECT>",
       {{"n", "a"}, {"q", "x\"y"}},
       "query failed in line #1 &lt;br&gt;value of $q$ not allowed here", false},
      {"apostrophe becomes 146",
       "<UPDATE u SET a='$x$' WHERE id=7></UPDATE><SELECT a FROM u WHERE id=7>$a$</SELECT>",
       {{"x", "it's"}}, "it\x92s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases delete and update rows: "statement" removes id 3, and later cases still expect their
    // starting rows.
    Reset();
    const std::string page = Render(c.text, c.vars);
    if (c.prefix) {
      // The rest of the message comes from the database and differs between backends, so just the
      // engine's own part is compared.
      EXPECT_EQ(page.substr(0, c.want.size()), c.want) << page;
      EXPECT_GT(page.size(), c.want.size()) << "the database's own text follows";
    } else {
      EXPECT_EQ(page, c.want);
    }
  }
  const std::string log = zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/net_template_test.log");
  EXPECT_NE(log.find("HTTP parse error: line #3: syntax error in IF statement"), std::string::npos)
      << log;
}

// Request values against the statements they are put into: outside quotes
// only a number, inside '...' an apostrophe becomes byte 146, and in a
// condition one variable is one operand whatever it holds.
TEST_P(Templates, InjectedValues) {
  // Cases put "query" or "statement" in front. The name $id$ stays literal in the page, which
  // shows that the text of $error$ is not substituted a second time.
  const std::string refused = " failed in line #1 &lt;br&gt;value of $id$ not allowed here";
  // In "negative number" id * -3 = -6 holds for row 2, and the body prints the column value 2, not
  // the request's -3. In the "bare word" cases id = id would match every row, so the 123 after the
  // refused DELETE proves that nothing was removed. In "operand with quotes" the whole value is
  // compared with x, so its inner eq is no operator and the answer is no.
  struct Case {
    const char* name;
    std::string text;
    Vars vars;
    std::string want;
  } cases[] = {
      {"negative number", "<SELECT id FROM t WHERE id * $id$ = -6>$id$</SELECT>", {{"id", "-3"}},
       "2"},
      {"decimal number", "<SELECT id FROM t WHERE id < $id$ ORDER BY id>$id$</SELECT>",
       {{"id", "2.5"}}, "12"},
      {"plus sign", "<SELECT id FROM t WHERE id = $id$>$id$</SELECT>", {{"id", "+2"}}, "2"},
      {"bare word", "<SELECT name FROM t WHERE id = $id$>$name$<ELSE>$error$</SELECT>",
       {{"id", "id"}}, "query" + refused},
      {"bare word not run",
       "<DELETE FROM t WHERE id = $id$><ELSE>$error$</DELETE>"
       "<SELECT id FROM t ORDER BY id>$id$</SELECT>",
       {{"id", "id"}}, "statement" + refused + "123"},
      {"empty value", "<SELECT name FROM t WHERE id = $id$>$name$<ELSE>$error$</SELECT>",
       {{"id", ""}}, "query" + refused},
      {"apostrophe inside quotes",
       "<UPDATE t SET name='$v$' WHERE id=1></UPDATE>"
       "<SELECT name FROM t ORDER BY id>[$name$]</SELECT>",
       {{"v", "z' --"}}, "[z\x92 --][b][c]"},
      {"operand with quotes", "<IF $v$ eq \"x\">yes<ELSE>no</IF>", {{"v", "x\" eq \"x"}}, "no"},
      {"operand with a blank", "<IF $v$ eq \"a b\">yes<ELSE>no</IF>", {{"v", "a b"}}, "yes"},
      {"lone quote", "<IF $v$ eq abc>yes<ELSE>no</IF>", {{"v", "\""}}, "no"},
      {"lone quote in a quoted BREAK operand",
       "<SELECT id FROM t ORDER BY id>$id$<BREAK \"$v$\" neq \"\"></SELECT>.", {{"v", "\""}},
       "1."},
      {"unknown variable", "<IF $none$>yes<ELSE>no</IF>", {}, "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    EXPECT_EQ(Render(c.text, c.vars), c.want);
  }
}

// A template that cannot be read once the headers are out: an empty page
// that keeps the connection usable, and a log line.
TEST(TemplateFile, UnreadableGivesAnEmptyPage) {
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  // A directory stands in for the template: it exists, but reading it as a file fails, even for
  // root, whom file permissions would not stop.
  const std::string folder = zt::Root() + "/folder.dbhtml";
  mkdir(folder.c_str(), 0700);
  EXPECT_EQ(TplRender(fd[0], nullptr, -1, nullptr, folder.c_str()), 0);
  // Ends the stream so that the read loop below sees end of file; with fd[0] still open for
  // writing it would block forever.
  shutdown(fd[0], SHUT_WR);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(fd[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fd[0]);
  close(fd[1]);
  // The zero length tells the client that the response is complete without the connection being
  // closed.
  EXPECT_EQ(got, "Content-Length: 0\r\n\r\n");
  const std::string log = zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/net_template_test.log");
  EXPECT_NE(log.find("HTTP error: can't read template '" + folder + "'"), std::string::npos) << log;
}

// Runs each TEST_P of the fixture once per data source, so an expected page has to hold on both
// databases.
INSTANTIATE_TEST_SUITE_P(Backends, Templates, testing::Values("pagelite", "pagepg"));

TEST(TemplateConditions, Table) {
  // Operands compare as numbers when both are numeric: 10 gt 9 is true, though text order would
  // put 10 first. With 9x the comparison falls back to text, where 1 sorts before 9, so it is
  // false. For bitand, 6 and 3 share bit 2 and give true, 4 and 3 share none, and negative
  // operands are a syntax error.
  struct Case {
    const char* statement;
    int want;  // 1 true, 0 false, -1 syntax error
  } cases[] = {
      {"IF", 0},
      {"IF x", 1},
      {"IF $x$", 0},  // a variable without value is empty
      {"IF \"a b\"", 1},
      {"IF a b", -1},
      {"IF 10 gt 9", 1},
      {"IF 10 gt 9x", 0},  // text order
      {"IF abc LT abd", 1},
      {"IF ABC eq abc", 1},
      {"IF 007 eq 7", 1},
      {"IF a neq b", 1},
      {"IF 3 leq 3", 1},
      {"IF 2 geq 3", 0},
      {"IF \"hello world\" starts HELLO", 1},
      {"IF file.TXT ends .txt", 1},
      {"IF 6 bitand 3", 1},
      {"IF 4 bitand 3", 0},
      {"IF -4 bitand -1", -1},
      {"IF a like b", -1},
      {"IF a eq b c", -1},
      {"BREAK $n$ eq \"\"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    // The statement is passed with its keyword, and no variable table goes with it, so $x$ and $n$
    // count as empty.
    const int r = TplEvalCondition(c.statement);
    // Reduces the result to its sign, so the table does not depend on which positive or negative
    // number is returned.
    EXPECT_EQ(r > 0 ? 1 : r < 0 ? -1 : 0, c.want);
  }
}

}  // namespace
