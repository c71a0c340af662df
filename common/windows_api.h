/* <windows.h> without its rarely used parts and without its min and max
 * macros, which would replace std::min and std::max. */
#ifndef NUMERIC_WINDOWS_API_H
#define NUMERIC_WINDOWS_API_H

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>

#endif
