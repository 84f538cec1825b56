// A stand-in for SCSI generic nodes inside the test executable.
//
// sg_fake.cpp defines ioctl() and sleep() for the whole executable, so the
// library's own calls reach them: an SG_IO request goes to the test's
// responder (when one is set) and is recorded with the node's path and a
// copy of the header as the library filled it; every other ioctl goes to
// the system.  sleep() only records its argument (on the main thread;
// another thread really sleeps).
#ifndef QD_TEST_SG_FAKE_H
#define QD_TEST_SG_FAKE_H

#include <scsi/sg.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct SgCall {
    std::string path;             // the node the descriptor belongs to
    int open_mode;                // O_RDONLY / O_RDWR of the descriptor
    sg_io_hdr header;             // as received (pointers not to be used)
    uint8_t cdb[16];
    std::vector<uint8_t> data;    // TO_DEV: the bytes handed over
    bool data_was_zero;           // FROM_DEV: buffer all zero on entry
};

struct SgAnswer {
    int result = 0;               // ioctl result; -1 sets errno to error
    int error = 0;
    int resid = 0;
    std::vector<uint8_t> data;    // FROM_DEV: copied into the buffer
    bool scribble = false;        // fill the whole buffer with 'x' first
    uint8_t status = 0;           // SCSI status (2: CHECK CONDITION)
    uint16_t host_status = 0;     // e.g. 1: DID_NO_CONNECT
    uint16_t driver_status = 0;   // e.g. 6: DRIVER_TIMEOUT
};

using SgResponder = std::function<SgAnswer(const SgCall &call)>;

// Installs (or, with nullptr, removes) the responder and clears the
// records.
void sg_fake_set(SgResponder responder);
const std::vector<SgCall> &sg_fake_calls();
const std::vector<unsigned> &sg_fake_sleeps();

#endif
