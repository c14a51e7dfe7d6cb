#include "cmd/entry.h"

int main(int argc, char** argv) { return velmor::cmd::Main(argc, argv); }
