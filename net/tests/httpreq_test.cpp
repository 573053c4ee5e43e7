// Request reading, variables, host choice, dates, ranges and error pages of
// the socket web server.
#include "net/httpreq.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "common/files.h"
#include "net/tests/nettest.h"

namespace {

using nettest::Feeder;
using nettest::Pair;

// Drives the request reader, body reader, variable table, host choice, range and date helpers and
// error pages with rows of input and wanted output. For the reader, a Feeder writes a row's bytes
// into one end of a Pair, HttpReadRequest takes them from the other, and the filled HttpRequest is
// compared field by field and then freed. Body tests go on with HttpReadBody on the same socket,
// which must follow the head it belongs to. Both readers return 0 for success, an HTTP status for
// a refusal, and the request reader also returns -1 where the connection just ends without an
// answer.
struct ReadCase {
  const char* name;
  std::string bytes;
  int status;
  std::string method;  // "": the request is not looked at
  std::string url;
  std::string host;
  int64_t contentLength;
  int64_t rangeFirst, rangeLast;
  int close;
  uint64_t ims;
  const char* cookie;  // HTTP_COOKIE, null when not set
};

// Has to stand above kReadCases: objects in one source file are initialised in the order of their
// definition, so a row using it from further up could see zero.
const uint64_t kNov1994 = HttpUnixToFileTime(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT

// Gives n header lines with distinct names, "X-Line-0: x" onwards, without the empty line that
// ends a head; the caller adds that. With 100 lines the request is accepted, with 101 it is
// refused with 400, so the two rows using it mark both sides of the limit.
std::string HeaderLines(int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "X-Line-" + std::to_string(i) + ": x\r\n";
  return lines;
}

// In the range columns -1, -1 means no range, 500, -1 is open to the end, and -1, 100 asks for the
// last 100 bytes. Some refused rows (405, 501, the overlong host) still name a method and url,
// because those fields have to be filled even when the answer is an error. The cut url counts its
// slash: "/" and 1022 letters make 1023.
const ReadCase kReadCases[] = {
    {"plain get", "GET /a/b.html?x=1 HTTP/1.1\r\nHost: box.test\r\n\r\n", 0, "GET",
     "/a/b.html?x=1", "box.test", 0, -1, -1, 0, 0, nullptr},
    {"post with length and cookie",
     "POST /f HTTP/1.1\r\nContent-Length: 12 junk\r\ncookie:  a=b; c=d \t\r\n\r\n", 0, "POST", "/f",
     "", 12, -1, -1, 0, 0, "a=b; c=d"},
    {"suffix range and close",
     "GET / HTTP/1.1\r\nRange: bytes=-100\r\nConnection: Close\r\n\r\n", 0, "GET", "/", "", 0, -1,
     100, 1, 0, nullptr},
    {"open range", "GET / HTTP/1.1\r\nrange: BYTES=500-\r\n\r\n", 0, "GET", "/", "", 0, 500, -1,
     0, 0, nullptr},
    {"range list keeps the first", "GET / HTTP/1.1\r\nRange: bytes=0-1,5-6\r\n\r\n", 0, "GET",
     "/", "", 0, 0, 1, 0, 0, nullptr},
    {"range without hyphen", "GET / HTTP/1.1\r\nRange: bytes=12\r\n\r\n", 0, "GET", "/", "", 0,
     -1, -1, 0, 0, nullptr},
    {"if-modified-since rfc 1123",
     "GET / HTTP/1.1\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", 0, "GET", "/",
     "", 0, -1, -1, 0, kNov1994, nullptr},
    {"if-modified-since rfc 850 ignored",
     "GET / HTTP/1.1\r\nIf-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT\r\n\r\n", 0, "GET",
     "/", "", 0, -1, -1, 0, 0, nullptr},
    {"put refused", "PUT /x HTTP/1.1\r\nHost: a\r\n\r\n", 405, "PUT", "/x", "a", 0, -1, -1, 0, 0,
     nullptr},
    {"lower-case get refused", "get /x HTTP/1.1\r\n\r\n", 405, "get", "/x", "", 0, -1, -1, 0, 0,
     nullptr},
    {"long method cut to 15", "ABCDEFGHIJKLMNOPQRST / HTTP/1.1\r\n\r\n", 405, "ABCDEFGHIJKLMNO",
     "/", "", 0, -1, -1, 0, 0, nullptr},
    {"host of 256 characters", "GET / HTTP/1.1\r\nHost: " + std::string(256, 'h') + "\r\n\r\n",
     400, "GET", "/", "", 0, -1, -1, 0, 0, nullptr},
    {"host of 255 characters", "GET / HTTP/1.1\r\nHost: " + std::string(255, 'h') + "\r\n\r\n",
     0, "GET", "/", std::string(255, 'h'), 0, -1, -1, 0, 0, nullptr},
    {"header without value ignored", "GET / HTTP/1.1\r\nHost:\r\nCookie: \r\n\r\n", 0, "GET",
     "/", "", 0, -1, -1, 0, 0, nullptr},
    {"url cut to 1023", "GET /" + std::string(1100, 'u') + " HTTP/1.1\r\n\r\n", 0, "GET",
     "/" + std::string(1022, 'u'), "", 0, -1, -1, 0, 0, nullptr},
    {"chunked body refused", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501, "POST",
     "/", "", 0, -1, -1, 0, 0, nullptr},
    {"equal lengths twice", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
     0, "POST", "/", "", 5, -1, -1, 0, 0, nullptr},
    {"differing lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\n",
     400, "", "", "", 0, -1, -1, 0, 0, nullptr},
    {"100 header lines", "GET / HTTP/1.1\r\n" + HeaderLines(100) + "\r\n", 0, "GET", "/", "", 0,
     -1, -1, 0, 0, nullptr},
    {"101 header lines", "GET / HTTP/1.1\r\n" + HeaderLines(101) + "\r\n", 400, "", "", "", 0,
     -1, -1, 0, 0, nullptr},
    {"line of 5000 bytes", "GET /" + std::string(5000, 'u') + " HTTP/1.1\r\n\r\n", 400, "", "",
     "", 0, -1, -1, 0, 0, nullptr},
};

// Runs one row over a fresh socket pair, with the bytes written whole or one at a time, so that a
// result may not depend on how the stream is divided. The connection stays open after the bytes,
// so the reader has to recognise the end of the head by its empty line and not by the end of the
// stream.
void CheckCase(const ReadCase& c, bool trickle) {
  SCOPED_TRACE(std::string(c.name) + (trickle ? " (byte by byte)" : " (whole)"));
  Pair pair(1);
  Feeder feed(pair.client, c.bytes, trickle, false);
  HttpRequest req;
  HttpReadLimits limits;
  int status = HttpReadRequest(pair.server, nullptr, &req, 0, 0, limits);
  EXPECT_EQ(status, c.status);
  if (!c.method.empty()) {
    EXPECT_EQ(req.method, c.method);
    // The variable has to carry the same method as the field, so a method cut to 15 characters is
    // cut in both places.
    EXPECT_STREQ(TplVarsLookup(&req.vars, "REQUEST_METHOD"), c.method.c_str());
    EXPECT_EQ(req.url, c.url);
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.contentLength, c.contentLength);
    EXPECT_EQ(req.rangeFirst, c.rangeFirst);
    EXPECT_EQ(req.rangeLast, c.rangeLast);
    EXPECT_EQ(req.close, c.close);
    EXPECT_EQ(req.ifModifiedSince, c.ims);
    // Asked for in lower case on purpose: variable names are found whatever their case, though the
    // row's comment spells this one HTTP_COOKIE.
    const char* cookie = TplVarsLookup(&req.vars, "http_cookie");
    if (c.cookie) {
      ASSERT_NE(cookie, nullptr);
      EXPECT_STREQ(cookie, c.cookie);
    } else {
      // A missing cookie has to be null and not an empty string; a "Cookie:" line with nothing but
      // blanks after it counts as missing too.
      EXPECT_EQ(cookie, nullptr);
    }
  }
  // Freed after a refusal as well, since the request may already hold variables by then.
  HttpRequestFree(&req);
}

// The size limit of 300 still lets both host rows run byte by byte: with 255 characters the
// request has 16 + 6 + 255 + 4 = 281 bytes, with 256 it has 282. The cut url, the 100 and 101
// header lines and the 5000-byte line run whole only.
TEST(HttpReadRequest, TableWholeAndByteByByte) {
  for (const ReadCase& c : kReadCases) {
    CheckCase(c, false);
    // the long cases would take seconds a byte at a time and show nothing new
    if (c.bytes.size() < 300) CheckCase(c, true);
  }
}

// What a failed read returns depends on how far the request had come. On a kept connection (later
// = 1) silence or an overlong line before any request line was accepted ends in -1, while the same
// on a first request gives 408 here and 400 in kReadCases. Once the request line is in, a missing
// header line is 408 on either kind. A peer that has closed gets -1, as nobody is left to read an
// answer.
TEST(HttpReadRequest, ReadErrorsByKindAndConnectionState) {
  HttpReadLimits quick;
  // Keeps the rows that wait for the limit to a fifth of a second each.
  quick.headMs = 200;
  struct Case {
    const char* name;
    std::string bytes;
    bool closeAfter;
    int later;
    int want;
  } cases[] = {
      {"peer closed before a request", "", true, 0, -1},
      {"no request line in time", "", false, 0, 408},
      {"kept connection idle", "", false, 1, -1},
      {"kept connection with a long line", std::string(5000, 'x') + "\r\n", true, 1, -1},
      {"header line not in time", "GET / HTTP/1.1\r\nHost: a\r\n", false, 0, 408},
      {"header line not in time on a kept connection", "GET / HTTP/1.1\r\n", false, 1, 408},
      {"peer closed inside the headers", "GET / HTTP/1.1\r\nHost: a\r\n", true, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(2);
    // closeAfter decides what the reader meets after the last byte: the end of the stream, or an
    // open connection on which only the time limit helps.
    Feeder feed(pair.client, c.bytes, false, c.closeAfter);
    HttpRequest req;
    EXPECT_EQ(HttpReadRequest(pair.server, nullptr, &req, c.later, 0, quick), c.want);
    HttpRequestFree(&req);
  }
}

// The head is read from one look at the socket where it came whole: what
// follows it (a body, the next request on the connection, a line that only
// fits the plain reader) is left for the next read.
TEST(HttpReadRequest, WhatFollowsTheHeadStaysInTheSocket) {
  // the longest request line there may be (4092 bytes and its CR LF): it
  // does not fit in the look that began with the requests before it
  const std::string longUrl = "/" + std::string(4078, 'l');
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "byte by byte" : "whole");
    Pair pair(1);
    // Four requests go out as one stream, and the last argument closes the sending end after them.
    // The long request line is 4 + 4079 + 9 = 4092 bytes before its CR LF.
    Feeder feed(pair.client,
                "POST /one HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                "GET /two HTTP/1.1\r\nHost: b\r\n\r\n"
                "GET " + longUrl + " HTTP/1.1\r\n\r\nGET /four HTTP/1.1\r\n\r\n",
                trickle, true);
    HttpRequest req;
    ASSERT_EQ(HttpReadRequest(pair.server, nullptr, &req, 0, 0, HttpReadLimits{}), 0);
    EXPECT_STREQ(req.url, "/one");
    HttpBody body;
    // The five body bytes have to be taken before the next head is read, otherwise the second
    // request line would begin with "helloGET". The comparison below also needs a zero byte behind
    // the body, which lies outside contentLength.
    ASSERT_EQ(HttpReadBody(pair.server, nullptr, &req, &body, 5000), 0);
    ASSERT_NE(body.memory, nullptr);
    EXPECT_STREQ(body.memory, "hello");
    HttpBodyFree(&body);
    HttpRequestFree(&req);
    // From here on the reads pass 1 for a kept connection. The request object is used again, which
    // is why it is freed before every further read.
    ASSERT_EQ(HttpReadRequest(pair.server, nullptr, &req, 1, 0, HttpReadLimits{}), 0);
    EXPECT_STREQ(req.url, "/two");
    EXPECT_STREQ(req.host, "b");
    HttpRequestFree(&req);
    ASSERT_EQ(HttpReadRequest(pair.server, nullptr, &req, 1, 0, HttpReadLimits{}), 0);
    // The line is accepted at its full length, and only the stored url is cut to 1023 characters.
    // The read of "/four" after it shows that the cut part was taken from the socket and not left
    // to be read as a request.
    EXPECT_EQ(std::string(req.url), longUrl.substr(0, 1023));
    HttpRequestFree(&req);
    ASSERT_EQ(HttpReadRequest(pair.server, nullptr, &req, 1, 0, HttpReadLimits{}), 0);
    EXPECT_STREQ(req.url, "/four");
    HttpRequestFree(&req);
    // With all four requests taken and the sender closed, a kept connection ends with -1. Any byte
    // left over from the earlier reads would show up here.
    EXPECT_EQ(HttpReadRequest(pair.server, nullptr, &req, 1, 0, HttpReadLimits{}), -1);
    HttpRequestFree(&req);
  }
}

// A head whose time runs out while its lines are still being taken ends at
// the next wait for a line: after the limit that wait is not one without
// any limit. (Every line is logged, so taking them outlasts the 1 ms.)
TEST(HttpReadRequest, TimeUpBetweenLinesEndsTheHead) {
  // The head has 60 lines of a little over 200 bytes, below the limits for the number and the
  // length of lines, so neither can end the read with 400. Its closing empty line is never sent,
  // which leaves the time limit as the one way to end.
  Pair pair(1);
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 60; ++i) head += "X-Line-" + std::to_string(i) + ": " + std::string(200, 'x') + "\r\n";
  // Sent completely before the reader starts, so the socket has to hold the nearly 13 KB while
  // nobody reads.
  ASSERT_EQ(NetSendAll(pair.client, nullptr, head.data(), static_cast<int>(head.size())),
            static_cast<int>(head.size()));
  // Waits for the bytes to arrive, so that the 1 ms is spent on taking lines and not on waiting
  // for the first one.
  ASSERT_EQ(NetWaitReadable(pair.server, 5), 1);
  HttpReadLimits instant;
  instant.headMs = 1;
  // Read on a thread of its own, because a reader that waits without limit would otherwise hang
  // the whole test program instead of failing this test. The lambda uses pair and instant by
  // reference; both are declared before the future and so outlive it, as the future's destructor
  // waits for the thread.
  auto reading = std::async(std::launch::async, [&] {
    HttpRequest req;
    const int status = HttpReadRequest(pair.server, nullptr, &req, 0, 1, instant);
    HttpRequestFree(&req);
    return status;
  });
  const bool ended = reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the reader still waits for the head's next line";
  // Without this end of stream the call of get() below would block for good after a failure.
  if (!ended) shutdown(pair.client, SHUT_WR);  // lets it end
  EXPECT_EQ(reading.get(), 408);
}

TEST(HttpReadRequest, DebugLogsEveryLine) {
  Pair pair(1);
  Feeder feed(pair.client, "GET /dbg-line HTTP/1.1\r\nX-Probe: seen-in-log\r\n\r\n", false, false);
  HttpRequest req;
  // The argument before the limits switches the line log on; the table tests pass 0 there. The
  // request line and the header line must both turn up in the log.
  EXPECT_EQ(HttpReadRequest(pair.server, nullptr, &req, 0, 1, HttpReadLimits{}), 0);
  HttpRequestFree(&req);
  LogFlushAll();
  EXPECT_TRUE(nettest::WaitForLog("GET /dbg-line HTTP/1.1", 2000));
  EXPECT_TRUE(nettest::WaitForLog("X-Probe: seen-in-log", 2000));
}

// No head is read here: the request is zeroed by hand and only contentLength is set, so the body
// reader is tested on the announced length alone.
TEST(HttpReadBody, LimitAndShortBody) {
  HttpRequest req{};
  HttpBody body;
  {
    // announced far beyond the limit: refused without reading or allocating
    Pair pair(1);
    // 200 << 20 is 209715200 bytes. Nothing is ever sent on this pair, so a reader that tried to
    // read first would run into its time limit and return 408 instead of 413.
    req.contentLength = int64_t{200} << 20;
    EXPECT_EQ(HttpReadBody(pair.server, nullptr, &req, &body, 5000), 413);
    EXPECT_EQ(body.memory, nullptr);
    EXPECT_LT(body.fd, 0);
    // The largest possible length, at which adding even one byte for a terminator would overflow,
    // has to be refused in the same way.
    req.contentLength = INT64_MAX;
    EXPECT_EQ(HttpReadBody(pair.server, nullptr, &req, &body, 5000), 413);
  }
  {
    Pair pair(1);
    // Ten bytes sent one at a time, so the body has to be put together from several reads.
    Feeder feed(pair.client, "name=value", true, false);
    req.contentLength = 10;
    ASSERT_EQ(HttpReadBody(pair.server, nullptr, &req, &body, 5000), 0);
    ASSERT_NE(body.memory, nullptr);
    EXPECT_STREQ(body.memory, "name=value");
    EXPECT_LT(body.fd, 0);
    HttpBodyFree(&body);
  }
  {
    Pair pair(1);
    Feeder feed(pair.client, "short", false, false);
    // Five of the ten announced bytes come and the connection stays open, so the 200 ms limit ends
    // the read. The part already received is not handed out: memory stays null and there is
    // nothing to free.
    req.contentLength = 10;
    EXPECT_EQ(HttpReadBody(pair.server, nullptr, &req, &body, 200), 408);
    EXPECT_EQ(body.memory, nullptr);
  }
}

// Past the memory size a body lies in an unlinked file of the private
// temporary folder, byte for byte; one that stops short leaves no file.
TEST(HttpReadBody, LargeBodiesGoToAnUnlinkedFile) {
  // One page and one byte past the memory size, so the length is over the threshold and the data
  // does not end on a full 4096-byte block.
  std::string big(HTTP_MEMORY_BODY + 4097, 0);
  // i * 7 alone repeats every 256 bytes and would make all 4096-byte blocks equal. Adding i / 4096
  // shifts each block by one, so byte 0 is 0 and byte 4096 is 1, and blocks that were swapped or
  // written twice are noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  HttpRequest req{};
  req.contentLength = static_cast<int64_t>(big.size());
  HttpBody body;
  {
    Pair pair(1);
    Feeder feed(pair.client, big, false, false);
    ASSERT_EQ(HttpReadBody(pair.server, nullptr, &req, &body, 10000), 0);
  }
  EXPECT_EQ(body.memory, nullptr);
  ASSERT_GE(body.fd, 0);
  EXPECT_EQ(body.length, req.contentLength);
  // One byte more than the body, so that pread returning exactly big.size() also proves that the
  // file ends there. Reading at offset 0 does not depend on where the descriptor's position was
  // left.
  std::string got(big.size() + 1, 0);
  EXPECT_EQ(pread(body.fd, got.data(), got.size(), 0), static_cast<ssize_t>(big.size()));
  got.resize(big.size());
  // Compared as a truth value so that a failure does not print the whole body twice.
  EXPECT_TRUE(got == big);
  char link[ZUVA_MAX_PATH] = "", folder[ZUVA_MAX_PATH];
  // readlink writes no terminating zero; the zeroed buffer and the size less one supply it. For a
  // file without a name Linux appends " (deleted)" to the link's text, which is what the check
  // below looks for.
  ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(body.fd)).c_str(), link, sizeof link - 1), 0);
  ASSERT_TRUE(SysTempFolder(folder, sizeof folder));
  EXPECT_EQ(std::string(link).rfind(folder, 0), 0u) << link;
  EXPECT_NE(std::string(link).find("(deleted)"), std::string::npos) << link;
  HttpBodyFree(&body);
  EXPECT_LT(body.fd, 0);
  {
    Pair pair(1);
    // A single missing byte is enough for 408, and the descriptor has to be negative again
    // although the file may have been nearly full.
    Feeder feed(pair.client, big.substr(0, big.size() - 1), false, false);
    EXPECT_EQ(HttpReadBody(pair.server, nullptr, &req, &body, 300), 408);
    EXPECT_LT(body.fd, 0);
  }
}

// A length of 0 means the value is a zero-terminated string to be measured; any other length is
// taken as given, zero bytes included. The four names kept are name, nothing, bin and n, since
// "NAME" replaces the value of "Name".
TEST(HttpVarTable, SetReplaceBinaryMerge) {
  HttpVarTable t;
  TplVarsInit(&t);
  EXPECT_TRUE(TplVarsSet(&t, "Name", "one", 0));
  EXPECT_TRUE(TplVarsSet(&t, "NAME", "two", 0));  // same name, other case
  // A null value is stored as an empty string and the length of 5 is ignored, so nothing is read
  // through the null pointer.
  EXPECT_TRUE(TplVarsSet(&t, "nothing", nullptr, 5));
  EXPECT_TRUE(TplVarsSet(&t, "bin", "a\0b", 3));
  EXPECT_TRUE(TplVarsSetInt(&t, "n", -42));
  EXPECT_EQ(t.count, 4u);
  EXPECT_STREQ(TplVarsLookup(&t, "name"), "two");
  EXPECT_STREQ(TplVarsLookup(&t, "nothing"), "");
  // A value with a zero byte inside cannot be handed out as a C string without being cut, so the
  // lookup reports it as missing. TplVarsGet below returns it together with its length.
  EXPECT_EQ(TplVarsLookup(&t, "bin"), nullptr);
  EXPECT_EQ(TplVarsLookup(&t, "unknown"), nullptr);
  EXPECT_STREQ(TplVarsLookup(&t, "N"), "-42");
  int32_t len = -1;
  const char* bin = TplVarsGet(&t, "BIN", &len);
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::string(bin, 3), std::string("a\0b", 3));
  EXPECT_STREQ(TplVarsGet(&t, "nothing", &len), "");
  EXPECT_EQ(len, 0);

  HttpVarTable other;
  TplVarsInit(&other);
  TplVarsSet(&other, "name", "three", 0);
  TplVarsSet(&other, "fresh", "x", 0);
  TplVarsSet(&other, "FRESH", "y", 0);
  // Values from the second table win: "name" is replaced and "fresh" is added, so the count goes
  // from 4 to 5. "fresh" and "FRESH" were already one entry before the merge.
  TplVarsMerge(&t, &other);
  EXPECT_STREQ(TplVarsLookup(&t, "name"), "three");
  EXPECT_STREQ(TplVarsLookup(&t, "fresh"), "y");
  EXPECT_EQ(t.count, 5u);
  TplVarsFree(&other);
  TplVarsFree(&t);
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(t.names, nullptr);
}

TEST(HttpParseQuery, DecodesAndNeverTakesServerNames) {
  // The request's own variables first, as the reader sets them; the query
  // is merged afterwards.
  Pair pair(1);
  Feeder feed(pair.client, "GET /?x HTTP/1.1\r\nHost: box.test\r\n\r\n", false, false);
  HttpRequest req;
  ASSERT_EQ(HttpReadRequest(pair.server, nullptr, &req, 0, 0, HttpReadLimits{}), 0);
  HttpVarTable query;
  TplVarsInit(&query);
  // "&", ";" and line breaks all separate pairs. "a+b=%41%20c+" is decoded to the name "a b" and
  // the value "A c " and then trimmed to "A c"; "flag" without "=" gets an empty value, and a pair
  // with an empty name is dropped.
  HttpParseQuery(&query,
                 "HTTP_COOKIE=x&SERVER_NAME=y;http_host=evil&Request_Method=PUT&CONTENT_LENGTH=9"
                 "&a+b=%41%20c+&flag\r\n  sp  =  v  &dup=1&dup=2&&=novalue");
  TplVarsMerge(&req.vars, &query);
  EXPECT_EQ(TplVarsLookup(&req.vars, "HTTP_COOKIE"), nullptr);
  EXPECT_EQ(TplVarsLookup(&req.vars, "SERVER_NAME"), nullptr);
  EXPECT_EQ(TplVarsLookup(&req.vars, "CONTENT_LENGTH"), nullptr);
  // A merge replaces equal names, so these two keep the request's values only because the parser
  // already left the query's versions out of its table.
  EXPECT_STREQ(TplVarsLookup(&req.vars, "HTTP_HOST"), "box.test");
  EXPECT_STREQ(TplVarsLookup(&req.vars, "REQUEST_METHOD"), "GET");
  EXPECT_STREQ(TplVarsLookup(&req.vars, "a b"), "A c");
  EXPECT_STREQ(TplVarsLookup(&req.vars, "flag"), "");
  EXPECT_STREQ(TplVarsLookup(&req.vars, "sp"), "v");
  EXPECT_STREQ(TplVarsLookup(&req.vars, "dup"), "2");
  EXPECT_EQ(TplVarsLookup(&req.vars, ""), nullptr);
  TplVarsFree(&query);
  HttpRequestFree(&req);
}

// The result is an index into hosts, or -1. The first match wins, so "BOX.TEST" gives 0 and not 3.
// The value is compared whole: "box.test:8080" matches no name and falls to the unnamed host 1.
// Port 8081 has no unnamed host, so a foreign name there gives -1.
TEST(HttpChooseHost, WholeHostValueThenUnnamed) {
  const HttpHostKey hosts[] = {
      {8080, "box.test"}, {8080, ""}, {8081, "other.test"}, {8080, "BOX.test"}, {8082, ""}};
  struct Case {
    int port;
    const char* host;
    int want;
  } cases[] = {
      {8080, "box.test", 0},       {8080, "BOX.TEST", 0}, {8080, "box.test:8080", 1},
      {8080, "", 1},               {8080, "x", 1},        {8081, "other.test", 2},
      {8081, "box.test", -1},      {8082, "any", 4},      {9999, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " " + c.host);
    EXPECT_EQ(HttpChooseHost(hosts, 5, c.port, c.host), c.want);
  }
}

// Ranges are fitted to the size where that is possible. The last 100 of 1000 bytes are 900 to 999,
// and the last 5000 become 0 to 999. A start past the end moves to the last byte, 999 to 999, and
// an end before the start gives the single byte 7. An empty file or a suffix of 0 bytes leaves no
// range to serve.
TEST(HttpResolveRange, Rules) {
  struct Case {
    int64_t first, last, size;
    int applies;
    int64_t wantFirst, wantLast;
  } cases[] = {
      {-1, -1, 1000, 0, 0, 0},      {-1, 100, 1000, 1, 900, 999},  {-1, 5000, 1000, 1, 0, 999},
      {500, -1, 1000, 1, 500, 999}, {900, 2000, 1000, 1, 900, 999}, {0, 1, 1000, 1, 0, 1},
      {5000, -1, 1000, 1, 999, 999}, {7, 3, 1000, 1, 7, 7},         {0, 10, 0, 0, 0, 0},
      {-1, 100, 0, 0, 0, 0},        {-1, 0, 1000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last) + "/" +
                 std::to_string(c.size));
    // The outputs start with a value no row wants, so a result that was never written is noticed.
    int64_t f = -7, l = -7;
    ASSERT_EQ(HttpResolveRange(c.first, c.last, c.size, &f, &l), c.applies);
    if (c.applies) {
      EXPECT_EQ(f, c.wantFirst);
      EXPECT_EQ(l, c.wantLast);
    }
  }
}

// Weekday and month are taken in any case, the weekday may be written out and the day may have one
// digit. 951868799 is the last second of 29 February 2000, a leap day in a century year. Text that
// is no such date gives 0.
TEST(HttpParseDate, Rfc1123Only) {
  struct Case {
    const char* text;
    int64_t unix;  // -1: no date
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"sunday, 6 nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
      {"Sunday, 06-Nov-94 08:49:37 GMT", -1},
      {"Sun Nov  6 08:49:37 1994", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1900 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 08:49", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HttpParseDate(c.text), c.unix < 0 ? 0 : HttpUnixToFileTime(c.unix));
  }
  char buf[64];
  EXPECT_STREQ(HttpFormatFileTime(HttpUnixToFileTime(784111777), buf, sizeof buf),
               "Sun, 06 Nov 1994 08:49:37 GMT");
  // The current time is held between two clock readings, because the second may change while the
  // text is made and parsed.
  const uint64_t before = HttpUnixToFileTime(time(nullptr));
  const uint64_t now = HttpParseDate(HttpFormatNow(buf, sizeof buf));
  EXPECT_GE(now, before) << buf;
  EXPECT_LE(now, HttpUnixToFileTime(time(nullptr))) << buf;
}

// What HttpErrorPage sends, read from the other end of a socket pair.
std::string ErrorPageBytes(const char* docroot, int status, int* returned) {
  int fd[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  *returned = HttpErrorPage(fd[0], nullptr, docroot, status);
  // The writing end is closed before the read loop starts; with it open, the last read would wait
  // forever instead of returning 0. The whole response therefore has to fit into the socket's
  // buffer.
  close(fd[0]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd[1]);
  return out;
}

TEST(HttpErrorPage, Responses) {
  const std::string docroot = zt::Root() + "/errdoc/";
  mkdir(docroot.c_str(), 0700);
  zt::WriteFile(docroot + "404.html", "<p>custom missing</p>");
  // Opening a folder can succeed although there is no page in it, so the 403 row expects the
  // built-in text and not an empty custom page.
  mkdir((docroot + "403.html").c_str(), 0700);  // a folder is no page
  struct Case {
    const char* docroot;
    int status;
    std::string head;   // the status line
    std::string has;    // a line the response carries
    std::string body;   // what follows the empty line
  } cases[] = {
      {nullptr, 405, "HTTP/1.1 405 Method not allowed", "Allow: GET, POST\r\n",
       "<h1>\r\n405 Method not allowed\r\n</h1>\r\n"},
      {nullptr, 401, "HTTP/1.1 401 Authorization required",
       "WWW-Authenticate: Basic realm=\"ZUVABOX\"\r\n", "<h1>\r\n401 Authorization required\r\n</h1>\r\n"},
      {nullptr, 902, "HTTP/1.1 403 Invalid Remote IP", "Connection: close\r\n",
       "<h1>\r\n902 Invalid Remote IP\r\n</h1>\r\n"},
      {nullptr, 413, "HTTP/1.1 413 Request Entity Too Large", "Content-Type: text/html\r\n",
       "<h1>\r\n413 Request Entity Too Large\r\n</h1>\r\n"},
      {nullptr, 299, "HTTP/1.1 299 Unknown", "Connection: close\r\n",
       "<h1>\r\n299 Unknown\r\n</h1>\r\n"},
      {docroot.c_str(), 404, "HTTP/1.1 404 Not found", "Content-Length: 21\r\n",
       "<p>custom missing</p>"},
      {docroot.c_str(), 403, "HTTP/1.1 403 Forbidden", "Connection: close\r\n",
       "<h1>\r\n403 Forbidden\r\n</h1>\r\n"},
      {docroot.c_str(), 304, "HTTP/1.1 304 Not Modified", "Server: ZUVABOX/3.0.27-34\r\n", ""},
  };
  // Status 902 is an internal number: it goes out as 403 in the status line, while the page text
  // and the return value keep 902. The custom 404 page has 3 + 14 + 4 = 21 bytes, the length its
  // row expects.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    int returned = 0;
    std::string out = ErrorPageBytes(c.docroot, c.status, &returned);
    EXPECT_EQ(returned, c.status);
    EXPECT_EQ(out.rfind(c.head + "\r\nServer: ZUVABOX/3.0.27-34\r\nDate: ", 0), 0u) << out;
    size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << out;
    // The two extra characters keep the CR LF of the last header line, so a wanted line is also
    // found when it stands last.
    EXPECT_NE(out.substr(0, end + 2).find(c.has), std::string::npos) << out;
    EXPECT_EQ(out.substr(end + 4), c.body);
    if (c.status == 304) {
      EXPECT_EQ(out.find("Content-Type"), std::string::npos);
    }
    // Built-in pages carry no length, so the client finds their end by the closing of the
    // connection. The custom page begins with "<p>" and is left out of this check.
    if (c.body.rfind("<h1>", 0) == 0) {
      EXPECT_EQ(out.find("Content-Length"), std::string::npos);
    }
  }
}

// "%4s" pads the method to four characters, which is why two spaces stand before GET and one
// before POST. The formats have no line end; the log adds CR LF itself and writes the peer's
// address without its port.
TEST(HttpLog, AppendsLinesWithPeer) {
  NetAddress peer = nettest::Loopback(1);
  HttpLog(&peer, "%d %4s %s%s", 200, "GET", "box.test", "/index.html");
  HttpLog(&peer, "%d %4s %s%s", 404, "POST", "", "/x");
  char folder[ZUVA_MAX_PATH];
  LogGetFolder(folder, sizeof folder);
  std::string log = zt::ReadFile(std::string(folder) + "/http.log");
  EXPECT_NE(log.find("] 127.0.0.1\t200  GET box.test/index.html\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] 127.0.0.1\t404 POST /x\r\n"), std::string::npos) << log;
  EXPECT_EQ(log[0], '[');
}

}  // namespace
