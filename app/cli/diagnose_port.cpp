// diagnose_port.cpp - who holds UDP port 25832, for --diagnose and for
// the line of a run that cannot bind it (diagnose_inside.h, diagnose.h).
//
// /proc/net/udp lists the sockets bound to the port with their inode and
// user; /proc/PID/fd of each process this user may read shows which of
// them holds one.
#include "cli/diagnose.h"
#include "cli/diagnose_inside.h"
#include "core/i18n.h"

#include <dirent.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

// The UDP sockets bound to port 25832 (/proc/net/udp, or that of another
// process's network namespace; the port is the hexadecimal number after
// the colon of the local address).
std::vector<port_socket> port_sockets(const std::string &table = "/proc/net/udp")
{
    std::vector<port_socket> sockets;
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);
    while (std::getline(file, line)) {
        char local[64];
        unsigned uid;
        unsigned long inode;
        if (sscanf(line.c_str(), "%*s %63s %*s %*s %*s %*s %*s %u %*s %lu",
                   local, &uid, &inode) != 3)
            continue;
        const char *colon = strchr(local, ':');
        if (colon && strtoul(colon + 1, nullptr, 16) == QD_SETUP_CLIENT_PORT)
            sockets.push_back({inode, uid});
    }
    return sockets;
}

std::string user_name(unsigned uid)
{
    struct passwd *pw = getpwuid(uid);
    return pw ? pw->pw_name : "uid " + std::to_string(uid);
}

std::string command_of(const char *pid)
{
    std::ifstream comm(std::string("/proc/") + pid + "/comm");
    std::string command;
    std::getline(comm, command);
    return command;
}

// The real user of a process, or -1.
long real_uid_of(const char *pid)
{
    std::ifstream status(std::string("/proc/") + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 4, "Uid:") == 0)
            return strtol(line.c_str() + 4, nullptr, 10);
    return -1;
}

// Which of sockets the process whose descriptors are in fd_dir (open)
// holds, or nullptr.
const port_socket *socket_held(DIR *fds, const std::string &fd_dir,
                               const std::vector<port_socket> &sockets)
{
    const port_socket *held = nullptr;
    while (struct dirent *f = readdir(fds)) {
        char target[64];
        std::string link = fd_dir + "/" + f->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode;
        if (sscanf(target, "socket:[%lu]", &inode) == 1) {
            for (const port_socket &s : sockets)
                if (s.inode == inode)
                    held = &s;
        }
    }
    return held;
}

// This user's processes whose descriptors it may not read, with the
// sockets of their network namespaces.
struct hidden_processes {
    std::vector<port_holder> processes;
    std::vector<std::vector<port_socket>> sockets;
};

// A socket of this user that no readable process holds, put down to the
// one process of this user that might hold it (its network namespace has
// the socket), when there is just one.
void add_hidden_holders(const std::vector<port_socket> &sockets,
                        const std::vector<const port_socket *> &seen,
                        const hidden_processes &hidden,
                        std::vector<port_holder> *holders)
{
    for (const port_socket &s : sockets) {
        if (s.uid != getuid() || std::find(seen.begin(), seen.end(), &s) != seen.end())
            continue;
        const port_holder *only = nullptr;
        size_t candidates = 0;
        for (size_t i = 0; i < hidden.processes.size(); i++)
            for (const port_socket &there : hidden.sockets[i])
                if (there.inode == s.inode) {
                    only = &hidden.processes[i];
                    candidates++;
                    break;
                }
        if (candidates == 1)
            holders->push_back(*only);
    }
}

// The processes with a descriptor on one of sockets (those whose
// /proc/PID/fd this process may read: its own user's, or all of them as
// root).  A process that is not dumpable (device-setup itself, the window
// included) keeps its descriptors from its own user too: see
// add_hidden_holders.
std::vector<port_holder> port_holders(const std::vector<port_socket> &sockets)
{
    std::vector<port_holder> holders;
    hidden_processes hidden;
    std::vector<const port_socket *> seen;
    DIR *proc = opendir("/proc");
    if (!proc)
        return holders;
    while (struct dirent *p = readdir(proc)) {
        char *end;
        long pid = strtol(p->d_name, &end, 10);
        if (*end || pid <= 0)
            continue;
        std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
        DIR *fds = opendir(fd_dir.c_str());
        if (!fds) {
            if (pid != getpid() && real_uid_of(p->d_name) == long(getuid())) {
                hidden.processes.push_back({pid, command_of(p->d_name),
                                            user_name(getuid())});
                hidden.sockets.push_back(
                    port_sockets(std::string("/proc/") + p->d_name + "/net/udp"));
            }
            continue;
        }
        const port_socket *held = socket_held(fds, fd_dir, sockets);
        closedir(fds);
        if (held) {
            holders.push_back({pid, command_of(p->d_name), user_name(held->uid)});
            seen.push_back(held);
        }
    }
    closedir(proc);
    add_hidden_holders(sockets, seen, hidden, &holders);
    return holders;
}

} // namespace

port_finding find_port_holders(bool bound)
{
    port_finding f;
    unsigned long own = 0;
    f.held_here = bound && qd_setup_proto_socket_inode(&own) == 0;
    for (const port_socket &s : port_sockets()) {
        if (!f.held_here || s.inode != own)
            f.others.push_back(s);
    }
    f.holders = port_holders(f.others);
    return f;
}

std::string holders_text(const port_finding &f, bool people)
{
    auto say = [people](const char *english) { return people ? _(english) : english; };
    std::string who;
    for (const port_holder &h : f.holders) {
        std::string one = format_text(say(N_("%s (user %s, PID %ld)")), h.command.c_str(),
                                      h.user.c_str(), h.pid);
        who = who.empty() ? one : format_text(say(N_("%s, %s")), who.c_str(), one.c_str());
    }
    if (who.empty() && !f.others.empty())
        who = format_text(f.others[0].uid == getuid() ? say(N_("a process of this user (%s)"))
                                                      : say(N_("a process of another user (%s)")),
                          user_name(f.others[0].uid).c_str());
    return who;
}

std::string port_taken_text(bool people)
{
    return holders_text(find_port_holders(false), people);
}
