#pragma once
// Status values of the decoder library. The top two bits give the severity:
// 00 success, 01 information, 10 warning, 11 error.
#include <cstdint>

using OscStatus = uint32_t;

constexpr OscStatus OSC_OK = 0x00000000u;
constexpr OscStatus OSC_ERR_PARAMETER = 0xC0000001u;
constexpr OscStatus OSC_ERR_MEMORY = 0xC0000002u;
constexpr OscStatus OSC_ERR_HANDLE = 0xC0000003u;
constexpr OscStatus OSC_IO_GENERIC = 0x80010001u;
constexpr OscStatus OSC_IO_OPEN = 0x80010002u;
constexpr OscStatus OSC_IO_CLOSE = 0x80010003u;
constexpr OscStatus OSC_IO_READ = 0x80010004u;
constexpr OscStatus OSC_INFO_CRC_ERROR = 0x41010001u;
constexpr OscStatus OSC_INFO_NO_MAIN_DATA = 0x41010002u;
constexpr OscStatus OSC_ERR_DECODER = 0xC1010001u;
constexpr OscStatus OSC_ERR_WRONG_LAYER = 0xC1010002u;
constexpr OscStatus OSC_ERR_BUFFER_TOO_SMALL = 0xC1010003u;
constexpr OscStatus OSC_SYNC_SEARCHED = 0x81010001u;
constexpr OscStatus OSC_SYNC_LOST = 0x81010002u;
constexpr OscStatus OSC_SYNC_NEED_DATA = 0x81010003u;
constexpr OscStatus OSC_SYNC_EOF = 0x81010004u;

// Severity in the top two bits: 0 success, 1 information, 2 warning, 3 error.
inline uint32_t OscSeverity(OscStatus s) { return s >> 30; }
// A usable result means a frame was decoded and output was written.
inline bool OscIsUsable(OscStatus s) { return OscSeverity(s) <= 1; }

struct OscStatusEntry {
    OscStatus value;
    const char* name;
    const char* text;
};
// The library's full value set with the fixed description texts, in table order.
extern const OscStatusEntry kOscStatusTable[17];
// The description text of a value; "(Mp3Osc) unknown OSC" for a value outside the table.
const char* OscStatusText(OscStatus status);
