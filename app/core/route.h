/*
 * route.h - where a request may go: the one rule every front end asks
 * (a single query or setup, its --verify, each batch row and its
 * retries, the window's actions).
 *
 * A request with the super user login or a password is readable by
 * every station it reaches.  With the packet path open the tool knows
 * which stations answered in the device's MAC on the wire (the frame's
 * Ethernet source and card, qd_setup_proto_heard), and the password goes
 * to one station only: the one source heard for that MAC within the
 * locate step's settle time.  Two sources are a conflict - a neighbour
 * answers in the device's name, and nothing tells which one is the
 * device - so nothing with the password leaves; no source heard is "not
 * heard", and nothing leaves either.  Never a silent broadcast in their
 * place: a broadcast only when the user asked for it (--broadcast), or
 * when the packet path is closed (no privilege: then the protocol's own
 * broadcast is all there is, as it always was).  An answer that came
 * through the UDP socket alone (loopback, a local process) is no source.
 *
 * route_decide is the rule alone, a pure function of what was heard;
 * route_gather collects those facts from the library.
 */
#ifndef QD_APP_ROUTE_H
#define QD_APP_ROUTE_H

#include <stdint.h>

#include "qd_setup_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a request's route came to. */
enum {
    ROUTE_BROADCAST = 0,   /* to every station on the card (no password,
                              --broadcast, or no packet path) */
    ROUTE_UNICAST = 1,     /* one frame to the one source heard */
    ROUTE_CONFLICT = 2,    /* two or more sources: nothing is sent */
    ROUTE_NOT_HEARD = 3,   /* nobody heard on the wire: nothing is sent */
    ROUTE_TABLE_FULL = 4   /* not heard, and the notes of who answered are
                              full (a flood): nothing is sent */
};

/* What is known when a request is to leave. */
typedef struct route_facts {
    int credentials;       /* the request carries the login or a password */
    int packet_path;       /* frames can be sent and the wire is heard on
                              the request's card */
    int broadcast_asked;   /* --broadcast */
    unsigned card;         /* the card the request is bound to (the scan's,
                              the locate step's, --interface); 0: any */
    int source_count;      /* distinct (Ethernet source, card) pairs heard
                              in the MAC's name on the wire */
    qd_setup_source sources[QD_SETUP_SOURCES_KEPT]; /* the first of them */
    int table_full;        /* the MAC is not noted and the notes are full */
    int socket_answered;   /* an answer in the MAC's name came through the
                              UDP socket without being heard on the wire
                              (only what the refusal says) */
} route_facts;

typedef struct route_decision {
    int way;               /* ROUTE_* */
    unsigned ifindex;      /* UNICAST: the source's card; BROADCAST: the
                              facts' card (0: the caller's choice) */
    uint8_t eth[6];        /* UNICAST: where the frame goes */
} route_decision;

/* The rule.  Without credentials, with --broadcast, or without the
 * packet path: a broadcast.  Otherwise one source (on the request's card,
 * when it is bound to one): a unicast to it; two or more: a conflict; a
 * source on another card only: not heard (there); none: not heard, or
 * the table full when it is. */
route_decision route_decide(const route_facts *facts);

/* Whether what was heard for mac is already settled as the device: one
 * station, answering from the MAC itself as its Ethernet address, as a
 * genuine device does (its frames come from its own address, the MAC in
 * the datagram).  The password may go to it without waiting longer: a
 * frame to that address reaches the station that sends from it, and a
 * neighbour answering later from its own address never gets it (one that
 * forges the device's address is the case no waiting can tell apart).
 * count is the number of sources, sources the first of them. */
int route_settled_early(const uint8_t mac[6], const qd_setup_source *sources,
                        int count);

/* Fills *facts for a request to mac bound to card (0: any) from the
 * library's notes and the process state (--broadcast). */
void route_gather(const uint8_t mac[6], unsigned card, int credentials,
                  int socket_answered, route_facts *facts);

/* The error word and exit status of a refusal (CONFLICT, NOT_HEARD,
 * TABLE_FULL); NULL and 0 for the others. */
const char *route_refusal_word(int way);
int route_refusal_status(int way);

/* The text of a refusal of a request to mac: names the sources and their
 * cards (a conflict), the cards listened on (not heard; card 0: every card
 * in use), or the full notes.  The card names are as the system gives
 * them: escape the text before it goes to a terminal.  A heap text,
 * caller frees; NULL when memory runs out or way is no refusal.  people:
 * in the user's language (standard error, the window, the batch's table),
 * else in English (JSON's "message"). */
char *route_refusal_text(const uint8_t mac[6], const route_facts *facts,
                         int way, int people);

/* For a scan's warning and --diagnose: the text about mac when more than
 * one station answered in its name on the wire (naming them and their
 * cards), else NULL (also when memory runs out).  A heap text, caller
 * frees; escape it before it goes to a terminal.  people: in the user's
 * language (standard error, the window), else in English (JSON). */
char *route_scan_conflict_text(const uint8_t mac[6], int people);

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_ROUTE_H */
