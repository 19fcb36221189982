// std::filesystem::remove_all of its one argument, as a C++ program deletes a tree. Built twice:
// against the shared libstdc++ (whose remove_all the hook interposes) and with a static copy
// (whose tree removal is inside the program and reaches the guard only through unlinkat).
#include <cstdio>
#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  std::filesystem::remove_all(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "remove_all %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  return 0;
}
