/*
 * devsim.h - the device side of the setup exchange, simulated (qd_devsim).
 *
 * A qd_devsim holds a set of simulated remote-management devices.  Each
 * received setup datagram goes through qd_devsim_handle, which decides
 * which devices take it, runs the request against their state (credentials,
 * configuration, super user password) and hands every answer datagram to a
 * callback, together with the delay its device wants.  Where the answer goes
 * is the caller's business: device-sim sends it over UDP, the SG shim queues
 * it for the next read command.
 *
 * Devices are described by a spec text: comma-separated key=value items
 * and flags (tools/device-sim.md lists them), e.g.
 *
 *     mac=00:11:22:45:00:01,bn=KX-8,supw=7352kz,delay=500,twice
 *
 * Typical loop:
 *
 *     qd_devsim *sim = qd_devsim_create();
 *     if (qd_devsim_add(sim, spec, err, sizeof err) < 0) ... report err ...
 *     while (receive(buf, &len))
 *         qd_devsim_handle(sim, buf, len, 0, send_answer, &ctx);
 *     qd_devsim_destroy(sim);
 *
 * Datagrams are decoded and encoded with the setup protocol library; this
 * module never lays out datagram bytes itself except to break answers on
 * purpose (the malformed, version and nonul faults).  Not thread-safe: one
 * set is used by one thread at a time.
 */
#ifndef QD_DEVSIM_H
#define QD_DEVSIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qd_devsim qd_devsim;

/* Per-device behaviour besides its values; read-only for callers. */
typedef struct qd_devsim_faults {
    int silent;             /* never answers */
    uint32_t delay_ms;      /* each answer leaves this long after the
                               request (SG: becomes readable) */
    int twice;              /* each answer is emitted twice */
    int foreignseq;         /* an extra answer with seq+1, code 1 first */
    int malformed;          /* answer magic becomes "QUMX" */
    int version;            /* version byte of answers; -1: as encoded */
    int nonul;              /* the answer's final NUL is left out */
    int code;               /* answer every request with this code and no
                               parameters; -1: normal operation */
    uint8_t ignore[32];     /* bit c set: requests with code c are not
                               answered */
    /* SG nodes only */
    int eacces;             /* open() fails with EACCES */
    int inqshort;           /* INQUIRY moves 36 of 96 bytes */
    int ioerr;              /* read commands fail with EIO */
    char model[17];         /* INQUIRY product identification */
} qd_devsim_faults;

/* One answer produced by qd_devsim_handle.  bytes is valid only during
 * the callback. */
typedef struct qd_devsim_answer {
    size_t device;          /* index of the answering device */
    const uint8_t *bytes;   /* the datagram */
    size_t length;
    uint32_t delay_ms;      /* the device's delay for this answer */
    const char *kind;       /* "answer", "foreign" or "malformed" */
    uint8_t code;           /* code byte as encoded */
    uint32_t seq;           /* sequence number as encoded */
} qd_devsim_answer;

typedef void (*qd_devsim_emit_fn)(void *context,
                                  const qd_devsim_answer *answer);

/* A new, empty set; NULL when memory runs out.  Release with
 * qd_devsim_destroy (NULL is ignored). */
qd_devsim *qd_devsim_create(void);
void qd_devsim_destroy(qd_devsim *sim);

/* Adds one device described by spec (NULL or "" gives all defaults: a
 * Kestrel with its factory credentials, login "super", password "tovu").  The
 * device's number k (1-based, counted over the set) picks its generated
 * MAC fe:00:00:42:HH:LL and IP address 10.1.HH.LL (HHLL = k) when the
 * spec gives none.  Returns the new device's index, or -1 with a message
 * in err (size bytes, may be NULL) for an unknown key, a bad value or
 * lack of memory; nothing is added then. */
int qd_devsim_add(qd_devsim *sim, const char *spec, char *err, size_t size);

/* Numbers the devices added from now on from first on (default 1), for
 * their generated MAC and IP address: several simulators (one per
 * network, say) then play different devices.  0 is ignored. */
void qd_devsim_set_first(qd_devsim *sim, unsigned first);

/* Number of devices in the set. */
size_t qd_devsim_count(const qd_devsim *sim);

/* The device's MAC address (6 bytes), its faults record, and its current
 * value of "mac", "bn", "su", "supw", "ipacp", "ip", "nm" or "gw" (NULL
 * for another key or a value that is not set).  The pointers stay valid
 * until the device handles its next request or the set is destroyed.
 * NULL for an index out of range. */
const uint8_t *qd_devsim_mac(const qd_devsim *sim, size_t index);
const qd_devsim_faults *qd_devsim_faults_of(const qd_devsim *sim,
                                            size_t index);
const char *qd_devsim_value(const qd_devsim *sim, size_t index,
                            const char *key);

/* Handles one received datagram of length bytes (not modified).  usb is
 * non-zero for the SG transport, where a device also takes requests of any
 * code sent to ff:ff:ff:ff:ff:ff.  emit is called once per answer datagram,
 * in the order they are to go out for each device (devices in set order).
 *
 * Returns the number of devices that took the request (answering or not:
 * a silent device counts), or -1 when the datagram does not decode. */
int qd_devsim_handle(qd_devsim *sim, const uint8_t *datagram, size_t length,
                     int usb, qd_devsim_emit_fn emit, void *context);

/* Writes a one-line description of a datagram into out (size bytes, always
 * terminated, cut when too small):
 *     "len=N ver=V mac=M code=C seq=S params=[line line] hex=H"
 * or, when the datagram does not decode, "len=N bad hex=H".  The payload
 * lines are shown as sent, in order, with space, ']', '\' and bytes outside
 * printable ASCII written as \xHH.  Returns the length the full text needs
 * (as snprintf does). */
size_t qd_devsim_describe(const uint8_t *datagram, size_t length, char *out,
                          size_t size);

/* Reads a MAC address "aa:bb:cc:dd:ee:ff" (':' or '-', hex digits) into
 * mac.  Returns 0, or -1 when text is not such an address. */
int qd_devsim_parse_mac(const char *text, uint8_t mac[6]);

#ifdef __cplusplus
}
#endif

#endif /* QD_DEVSIM_H */
