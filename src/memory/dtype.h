// Element types: names, aliases, sizes and the DLPack and buffer-format translations.
#pragma once

#include <cstdint>
#include <string>

namespace vorentil_gpu::python {

struct DLPackType {
    uint8_t code = 0;
    uint8_t bits = 0;
    uint16_t lanes = 1;
};

uint64_t dtype_itemsize(const std::string& name);
DLPackType dtype_to_dlpack(const std::string& name);
std::string dtype_from_dlpack(DLPackType type);
std::string dtype_from_buffer_format(const char* format, int64_t itemsize);

}  // namespace vorentil_gpu::python
