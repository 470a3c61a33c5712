// Corvel with a console driver that loses every other byte it is given: a
// broken image for the tests of scenario expectations, which must fail on it
// and say which expectation and what the console showed instead. Corvel's
// own main.cpp is compiled with putch renamed to dropping_putch (see
// CMakeLists.txt); the real putch is below it.
#include "uart.h"

namespace {
bool drop_next = false;
}  // namespace

void dropping_putch(char c) {
    if (!drop_next) putch(c);
    drop_next = !drop_next;
}

void dropping_putch(const char* text) {
    while (*text) dropping_putch(*text++);
}
