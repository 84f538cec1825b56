// diagnose_inside.h - what the files of --diagnose share among
// themselves (diagnose.cpp: the findings and their text;
// diagnose_causes.cpp: the cards, the causes and their fixes;
// diagnose_port.cpp: who holds port 25832).  Not for other files.
#ifndef QD_SETUP_DIAGNOSE_INSIDE_H
#define QD_SETUP_DIAGNOSE_INSIDE_H

#include <netinet/in.h>

#include <string>
#include <utility>
#include <vector>

#include "core/host_drops.h"
#include "script/script.h"

// ---- the cards (diagnose_causes.cpp) ----------------------------------

struct card_state {
    std::string name;
    unsigned index = 0;
    bool up = false, carrier = false, broadcast = false;
    std::vector<std::pair<in_addr, in_addr>> nets;     // address, mask
    int rp_filter = -1, rp_filter_all = -1;

    // The kernel takes the larger of the card's and "all".
    int rp_effective() const
    {
        return rp_filter > rp_filter_all ? rp_filter : rp_filter_all;
    }
};

std::vector<card_state> read_cards(void);
const card_state *card_of(const std::vector<card_state> &cards, unsigned index);
std::string address_text(in_addr a);

// ---- privilege (diagnose_causes.cpp) ----------------------------------

// The command that gives this program the wire path: the package's
// switch for the packaged program, setcap for any other copy.
std::string wire_command(void);
// "run COMMAND" for root, "ask an administrator to run COMMAND" otherwise.
// people: in the user's language (the report's text), else in English
// (JSON).
std::string administrator_runs(const std::string &command, bool people = false);

// ---- causes (diagnose_causes.cpp) -------------------------------------

// Without the wire path: the causes this namespace's counters show, in
// the order an answer meets them on its way in.
std::vector<cause_step> counted_causes(const scan_drops &d,
                                       const std::vector<card_state> &cards);
// What the counters cannot tell without the wire path, one text each.
std::vector<std::string> unchecked_without_wire(const scan_drops &d);
// The advice for all of steps: the wire path, or the settings in order.
// people: in the user's language, else in English (JSON).
std::string fix_text(const std::vector<cause_step> &steps, bool people = false);

// With the wire path: each answer the socket did not get, with the cause
// the kernel's route lookup gives for it (socket_overflow: the socket's
// queue overflowed during the scan, so what routing accepted is put down
// to it rather than to the firewall), grouped by cause in the order an
// answer meets them, each group with the one setting that admits it.
void judge_hidden(const std::vector<qd_setup_wire_only> &seen,
                  const std::vector<card_state> &cards, uint64_t socket_overflow,
                  std::vector<hidden_device> *hidden,
                  std::vector<hidden_cause> *causes);

// ---- port 25832 (diagnose_port.cpp) -----------------------------------

struct port_socket {
    unsigned long inode;
    unsigned uid;
};

// Who holds the port besides this process, as far as this user may know.
struct port_finding {
    bool held_here = false;
    std::vector<port_socket> others;
    std::vector<port_holder> holders;
};

port_finding find_port_holders(bool bound);
std::string holders_text(const port_finding &f, bool people = false);

#endif // QD_SETUP_DIAGNOSE_INSIDE_H
