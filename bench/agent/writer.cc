// "writer lines N": N lines of 80 bytes on standard output.
// "writer hold": prints "started", then waits for a signal.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "lines") == 0) {
    long n = std::atol(argv[2]);
    char line[81];
    std::memset(line, 'x', 79);
    line[79] = '\n';
    for (long i = 0; i < n; ++i) {
      long v = i;
      for (int d = 9; d >= 0; --d, v /= 10) line[d] = static_cast<char>('0' + v % 10);
      line[10] = ' ';
      std::fwrite(line, 1, 80, stdout);
    }
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "hold") == 0) {
    std::fputs("started\n", stdout);
    std::fflush(stdout);
    pause();
    return 0;
  }
  std::fprintf(stderr, "usage: writer lines N | writer hold\n");
  return 2;
}
