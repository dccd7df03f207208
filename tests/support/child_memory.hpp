// SPDX-License-Identifier: Apache-2.0
#pragma once

// How much a piece of client work grows the resident set, measured in a
// child process of its own with getrusage. The child is forked before the
// server it talks to starts its threads (a fork while other threads run
// may inherit a lock they hold), and waits for the server's URL on a pipe.
//
//   const ChildPeak peak = measureInChild(
//       [](const std::string& url) { ...client work...; return code; },
//       [](const std::function<void(const std::string&)>& hand) {
//         CannedHttpServer server(...);
//         hand(server.url()); // returns when the child is done
//       });

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace opcfs_test {

struct ChildPeak {
  bool ran = false;  ///< the child reported back
  int code = 0;      ///< what the work returned
  long grownKiB = 0; ///< peak resident set after the work minus before it
};

inline ChildPeak
measureInChild(const std::function<int(const std::string& url)>& work,
               const std::function<void(const std::function<void(const std::string&)>&)>& serve) {
  int toChild[2], fromChild[2];
  ChildPeak peak;
  if (::pipe(toChild) != 0) return peak;
  if (::pipe(fromChild) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return peak;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    std::string url;
    char c = 0;
    while (::read(toChild[0], &c, 1) == 1 && c != '\n')
      url.push_back(c);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const int code = work(url);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%d %ld\n", code,
                                static_cast<long>(after.ru_maxrss - before.ru_maxrss));
    if (n > 0 && ::write(fromChild[1], line, static_cast<std::size_t>(n)) != n) ::_exit(2);
    ::_exit(0);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (child > 0) {
    serve([&](const std::string& url) {
      const std::string line = url + "\n";
      if (::write(toChild[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return;
      std::string reply;
      char c = 0;
      while (::read(fromChild[0], &c, 1) == 1 && c != '\n')
        reply.push_back(c);
      peak.ran = std::sscanf(reply.c_str(), "%d %ld", &peak.code, &peak.grownKiB) == 2;
    });
  }
  ::close(toChild[1]);
  ::close(fromChild[0]);
  if (child > 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  return peak;
}

} // namespace opcfs_test
