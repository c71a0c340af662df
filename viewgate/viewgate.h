/* viewgate: which of a list of 3D points a camera sees.
 *
 * For every point the exports write exactly 1.0 or +0.0 into mask[i]:
 *   1.0  when the point lies inside the camera's view rectangle (edges count
 *        as inside) and in front of the camera, or when its depth lies
 *        strictly between -0.001 and 0.001 (the near band);
 *   0.0  otherwise, including every point whose transformed values are NaN.
 *
 * Arguments, all owned by the caller and never retained:
 *   mask             count doubles, only written; nothing past mask[count-1]
 *                    is touched.
 *   points           4*count doubles: x, y, z, w for each point.  w multiplies
 *                    the matrix's translation column; nothing is divided by it.
 *   count            number of points; 0 or less touches nothing.
 *   frame            9 doubles, three corners of the view rectangle in camera
 *                    space (x, y, z each): corner 0 on the top edge, corner 1
 *                    the bottom-right corner, corner 2 on the left edge.
 *   world_to_camera  16 doubles, a row-major 4x4 matrix; the camera looks
 *                    along -z, so depth = -(row 2 . point).  Row 3 is unused.
 *
 * Every result is computed in IEEE binary64, one rounding per operation in a
 * fixed order, and is identical on every CPU (x86-64, AArch64 and any other
 * 64-bit Linux CPU, and 64-bit Windows) whatever floating-point environment
 * the caller has set:
 * each call computes in the IEEE default (round to nearest even, nothing
 * flushed to zero, NaNs passed on, every exception masked: MXCSR on x86-64,
 * FPCR on AArch64) and puts the caller's environment back, status flags
 * included, before it returns.  The calls keep no state,
 * allocate nothing, print nothing and are safe to run concurrently on
 * disjoint arrays.  Arguments are not checked. */
#ifndef VIEWGATE_H
#define VIEWGATE_H

#include <stdint.h>

/* On Windows the DLL exports these names and a program that links against
 * its import library imports them; elsewhere they are the only visible
 * symbols. */
#ifndef VIEWGATE_API
#  if defined(_WIN32) && defined(VIEWGATE_BUILDING)
#    define VIEWGATE_API __declspec(dllexport)
#  elif defined(_WIN32)
#    define VIEWGATE_API __declspec(dllimport)
#  elif defined(__GNUC__)
#    define VIEWGATE_API __attribute__((visibility("default")))
#  else
#    define VIEWGATE_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Perspective camera: the frame's edges are given at the depth of their
 * corner (-corner z) and grow in proportion to the point's depth, as
 * edge = -(v / (corner_z / depth)). */
VIEWGATE_API void camera_mask_perspective(double* mask, const double* points, int32_t count,
                                          const double* frame, const double* world_to_camera);

/* Orthographic camera: the frame's edges are the same at every depth:
 * left = frame[6], right = frame[3], bottom = frame[4], top = frame[1]. */
VIEWGATE_API void camera_mask_ortho(double* mask, const double* points, int32_t count,
                                    const double* frame, const double* world_to_camera);

#ifdef __cplusplus
}
#endif

#endif
