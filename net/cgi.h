// cgi.h - the CGI runner: the process handling and the relay of a CGI
// program's output that every web front end shares.
//
// Owns: the environment block of a run (the server's own environment, then
// the request variables that may reach a program), the child process of a
// run (argument array through posix_spawn, never a shell; its own process
// group; standard output and error on one pipe, the request body on its
// standard input), the time limit and the output cap, and the relay of the
// collected output as an HTTP response.
//
// CgiExecute returns 200 when the output is complete (the program may have
// been ended after it closed its output), 408 when it wrote nothing within
// the idle limit, 500 when it could not be started or wrote more than the
// output cap; in every case the child and its group are gone and the child
// is reaped before it returns. Log lines go to the caller's sink, so each
// front end writes them to its own log. CgiRelay sends the output and
// returns 200.
//
// Callers: the socket web server (CgiRun in httpd.h), the SSDP description
// server and the HTTP API web server. Nothing is thrown; runs on different
// threads share nothing but the test limits.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/membuf.h"
#include "net/httpreq.h"

enum : int {
  CGI_READ_SIZE = 4096,  // one read from the output pipe
  CGI_LINE_SIZE = 512,   // one header line of the output, with its end
  CGI_IDLE_MS = 120000,  // without output for this long the run times out
};
// The most output held for one run; a program that writes more is ended.
constexpr size_t CGI_OUTPUT_MAX = size_t{64} << 20;

struct CgiLimits {
  int idleMs = CGI_IDLE_MS;
  size_t outputMax = CGI_OUTPUT_MAX;
  // How long a child that closed its output may take to end by itself.
  int graceMs = 200;
};
// Process-wide limits of the next runs; tests shorten them.
void CgiSetLimits(const CgiLimits& limits);
CgiLimits CgiGetLimits();

// Where a run's log lines go ("error: cgi: ..." without a time stamp).
typedef void (*CgiLogFn)(void* context, const char* line);

// Runs the program at path `program` with the argument array
// {program, null} and the environment `env` (null-terminated), the body on
// its standard input. The output is appended to *out (initialised by the
// caller, who frees it). Statuses as above.
int CgiExecute(const char* program, char* const* env, const char* body, size_t bodyLength,
               MemBuf* out, CgiLogFn log, void* logContext);
// The same with the body in a file (from its start) as the standard input.
int CgiExecuteFile(const char* program, char* const* env, int bodyFd, MemBuf* out,
                   CgiLogFn log, void* logContext);

// The PHP CGI interpreter of the profile ([http] php-cgi) by its resolved
// path into out (size bytes); "" when none is set or when SysPathTrusted
// refuses it, which is logged. The profile may be writable by more people
// than the server's account, and the interpreter runs with the server's
// rights.
void CgiPhpInterpreter(char* out, size_t size);

// Sends the output as one response: its status line ("status:" line, a
// first "HTTP/1." line, else "HTTP/1.1 200 OK"), its header lines, the
// Content-Length and Content-Type it lacks, Server, Date, the empty line
// and the body in one send. Output whose first line is no header line (no
// ':') is all body. Returns 200.
int CgiRelay(int socket, SSL* tls, const void* output, size_t length);

// The head of a program's output as CgiRelay reads it: the status line
// ("HTTP/1.1 200 OK" when none is given), the other header lines without
// their ends, whether a type and a length were among them, and where the
// body begins.
struct CgiHead {
  std::string statusLine;
  std::vector<std::string> lines;
  bool hasType = false, hasLength = false;
  size_t bodyOffset = 0;
};
void CgiParseOutput(const void* output, size_t length, CgiHead* head);

// The environment block of a run: the server's environment strings in
// their order, then "name=value" per table entry in table order ("name="
// for null). Only names a server sets itself (CgiIsServerVariable) and
// names of lower-case letters, digits and "_" that do not end in "_proxy"
// are passed: a query parameter must not reach the dynamic loader, the
// interpreter's configuration or a proxy setting. Binary values are passed
// over. Null for a null table; free with CgiFreeEnvironment.
char** CgiBuildEnvironment(const HttpVarTable* vars);
void CgiFreeEnvironment(char** env);

// 1 when a web server sets a variable of this name itself (request line,
// header, server and CGI variables), compared without regard to case.
int CgiIsServerVariable(const char* name);

// Copies one output line (ending at LF, without CR and LF) into out, at
// most size - 1 characters (the rest of a longer line is skipped), and
// returns the bytes the line took; 0 and an empty out for no data.
size_t CgiCopyHeaderValue(const char* data, size_t length, char* out, size_t size);
