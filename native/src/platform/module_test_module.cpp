// A module for the loader's tests: one exported function with a known answer.
extern "C" [[gnu::visibility("default")]] int module_test_answer() {
    return 42;
}
