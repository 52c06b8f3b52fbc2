// The tests' stand-in for the installed program: it runs until it is ended, for at most two
// minutes, so that a test that fails to end it leaves nothing running for long.
#include <windows.h>

int main() {
    Sleep(120'000);
    return 0;
}
