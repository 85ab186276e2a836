// Weak stand-ins for what the builtins module uses before its owners land it.
#include "standins/vm4.hpp"

extern "C" {

__attribute__((weak)) int Zv_OptimizeFlag = 0;

}  // extern "C"
