#include "platform/stream.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>

namespace lumora::stream {
namespace {

// What a child writes on standard output and standard error, both going into
// one pipe, as `2>&1` does; standard output is fully buffered there.
template <class Writer>
std::string combinedOutput(Writer write) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    write();
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// Text goes out in the order it was written, whether it went straight to
// stdio or through the std::ostream made later, and standard error first
// lets out what waits on standard output (as std::cerr, tied to std::cout).
TEST(Stream, StandardStreamsKeepTheOrderOfWhatWasWritten) {
  EXPECT_EQ(combinedOutput([] {
              Out::Stdout() << "a";
              Out::Stderr() << "b";
              Out::Stdout() << 1 << 'x';  // makes the std::ostream
              Out::Stdout() << "c\n";
              Out::Stderr() << "d" << 2;
              Out::Stdout() << std::string("e");
              Out::Stderr() << 'f';
            }),
            "ab1xc\nd2ef");
  EXPECT_EQ(combinedOutput([] {
              Out::Stdout() << "prompt: ";
              Out::Stderr().Stream() << std::setw(4) << 7;  // made first, without text
              Out::Stdout().write("!", 1);
            }),
            "prompt:    7!");
}

TEST(Stream, ACallersStreamGetsEverythingInOrder) {
  std::ostringstream text;
  const Out out(text);
  out << "a" << 1 << 'b' << std::string("c") << std::setw(3) << "d";
  out.write("e", 1).flush();
  EXPECT_EQ(text.str(), "a1bc  de");
  EXPECT_EQ(out.File(), nullptr);
  EXPECT_EQ(Out::Stderr().File(), stderr);

  std::istringstream input("line one\nrest");
  const In in(input);
  std::string line;
  std::getline(in.Stream(), line);
  EXPECT_EQ(line, "line one");
}

}  // namespace
}  // namespace lumora::stream
