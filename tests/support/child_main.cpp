// The entry of a package's test child executable (see child_body.h): the
// package's *_test_child.cpp bodies and this, without the test framework's
// main or any test.
#include "support/child_body.h"

int main(int argc, char** argv) { velmor::testing::ChildMain(argc, argv); }
