/*
 * Maps each status value to its name and a fixed description text. OscStatusText searches the
 * table linearly, from the first entry to the last, and returns the text of the first entry whose
 * value matches. A value missing from the table gets a fixed fallback text instead.
 */
#include "decoder/osc_status.h"

// The entries follow the order of the constants in the header. The top two bits of a value give
// its severity: 0x41010001 has top bits 01, so it is information and OscIsUsable accepts it.
const OscStatusEntry kOscStatusTable[17] = {
    {OSC_OK, "OSC_OK", "(Mp3Osc) success: no error"},
    {OSC_ERR_PARAMETER, "OSC_ERR_PARAMETER", "(Mp3Osc) error: at least one parameter is wrong"},
    {OSC_ERR_MEMORY, "OSC_ERR_MEMORY", "(Mp3Osc) error: not enough memory"},
    {OSC_ERR_HANDLE, "OSC_ERR_HANDLE", "(Mp3Osc) error: invalid handle"},
    {OSC_IO_GENERIC, "OSC_IO_GENERIC", "(Mp3Osc) error: I/O - generic error"},
    {OSC_IO_OPEN, "OSC_IO_OPEN", "(Mp3Osc) error: I/O - open failed"},
    {OSC_IO_CLOSE, "OSC_IO_CLOSE", "(Mp3Osc) error: I/O - close failed"},
    {OSC_IO_READ, "OSC_IO_READ", "(Mp3Osc) error: I/O - read error"},
    {OSC_INFO_CRC_ERROR, "OSC_INFO_CRC_ERROR", "(Mp3Osc) info: Decoder - CRC error"},
    {OSC_INFO_NO_MAIN_DATA, "OSC_INFO_NO_MAIN_DATA", "(Mp3Osc) info: Decoder - not enough main data present"},
    {OSC_ERR_DECODER, "OSC_ERR_DECODER", "(Mp3Osc) error: Decoder - generic error"},
    {OSC_ERR_WRONG_LAYER, "OSC_ERR_WRONG_LAYER", "(Mp3Osc) error: Decoder - wrong MPEG layer"},
    {OSC_ERR_BUFFER_TOO_SMALL, "OSC_ERR_BUFFER_TOO_SMALL", "(Mp3Osc) error: Decoder - buffer is too small"},
    {OSC_SYNC_SEARCHED, "OSC_SYNC_SEARCHED", "(Mp3Osc) warning: Decoder - sync searched"},
    {OSC_SYNC_LOST, "OSC_SYNC_LOST", "(Mp3Osc) warning: Decoder - sync lost"},
    {OSC_SYNC_NEED_DATA, "OSC_SYNC_NEED_DATA", "(Mp3Osc) warning: Decoder - sync need data"},
    {OSC_SYNC_EOF, "OSC_SYNC_EOF", "(Mp3Osc) warning: Decoder - sync eof"},
};

const char* OscStatusText(OscStatus status) {
    for (const OscStatusEntry& e : kOscStatusTable) {
        if (e.value == status) return e.text;
    }
    // Returned for any value that is not in the table, such as 0xC0000004.
    return "(Mp3Osc) unknown OSC";
}
