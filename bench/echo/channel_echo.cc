// The physical limit the channel benchmark compares the helper against: a
// process that announces itself and writes back every line it reads, linked
// against nothing but the C library.
//   channel_echo             one write per line
//   channel_echo --like DIR  per line the system calls a "ping" needs: the access
//                            check of DIR, then the text and its line feed as two
//                            writes

#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  const char* like = argc > 2 && std::strcmp(argv[1], "--like") == 0 ? argv[2] : nullptr;
  const char ready[] = "{\"event\":\"ready\"}\n";
  if (::write(1, ready, sizeof ready - 1) < 0) return 1;
  static char buf[1 << 16];
  static char pending[1 << 16];
  size_t held = 0;
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (held < sizeof pending) pending[held++] = buf[i];
      if (buf[i] != '\n') continue;
      if (like) {
        (void)::access(like, R_OK | W_OK | X_OK);  // the answer does not matter, the call does
        if (::write(1, pending, held - 1) < 0 || ::write(1, "\n", 1) < 0) return 1;
      } else if (::write(1, pending, held) < 0) {
        return 1;
      }
      held = 0;
    }
  }
}
