// The shared layer: include this one header.
#pragma once

#include "function.hpp"
#include "module.hpp"
#include "ref.hpp"
#include "unpack.hpp"
