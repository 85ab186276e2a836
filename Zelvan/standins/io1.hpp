// Declarations of the stand-ins in io1.cpp that the stream classes call while class
// creation is missing.
#pragma once

#include "ref.hpp"
#include "zelvan.h"

// True once type(name, bases, dict) can make classes.
bool _ZvIO_ClassCreationReady();
// UnsupportedOperation as a static class over (ValueError, IOError), used until then.
zv::Ref _ZvIO_StandinUnsupportedOperation();
