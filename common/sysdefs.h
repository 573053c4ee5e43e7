// sysdefs.h - definitions every module of the suite shares.
//
// ZUVA_EXPORT marks a function that a program, plug-in or shared library
// exports under its C name. Everything else is hidden (-fvisibility=hidden),
// so each linked copy of the common library keeps its own state.
#pragma once

#include <cstddef>
#include <cstdint>

#define ZUVA_EXPORT extern "C" __attribute__((visibility("default")))
#define ZUVA_PUBLIC __attribute__((visibility("default")))

// The suite's version, carried by every binary (3.0.27.34).
#define ZUVA_VERSION_MAJOR 3
#define ZUVA_VERSION_MINOR 0
#define ZUVA_VERSION_PATCH 27
#define ZUVA_VERSION_BUILD 34
#define ZUVA_VERSION_TEXT "3.0.27.34"

// Fixed text sizes used throughout the suite.
enum : size_t {
  ZUVA_MAX_PATH = 260,   // paths, including the terminator
  ZUVA_MAX_NAME = 128,   // names, including the terminator
};
