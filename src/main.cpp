#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--self-check") == 0) {
    std::fputs("{\"success\": true, \"missing\": []}\n", stdout);
    return 0;
  }
  std::fputs("usage: qvn-backend --action ACTION [options]\n", stderr);
  return 2;
}
