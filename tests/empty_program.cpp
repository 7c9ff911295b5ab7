// SPDX-License-Identifier: MIT
// An empty program, compiled and linked as goodrecord is: all it does from
// exec to exit is what the C library, the loader and anything preloaded do,
// which the tests take away from goodrecord's trace to find its own calls.
int main() {}
