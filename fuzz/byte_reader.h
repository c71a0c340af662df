// Reads a fuzzer's input a little at a time; past its end every read gives
// zero, so any input decodes to a complete case.
#ifndef NUMERIC_FUZZ_BYTE_READER_H
#define NUMERIC_FUZZ_BYTE_READER_H

#include <stddef.h>
#include <stdint.h>

#include "doubles.h"

class byte_reader {
 public:
  byte_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u16() { return byte() | static_cast<uint32_t>(byte()) << 8; }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return v;
  }
  // Any 64-bit pattern, NaN payloads and subnormals included.
  double raw_double() { return testing_support::from_bits(u64()); }
  bool empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

#endif
