// Connections that another program makes: the server tells programs apart
// by the process at the other end of a socket.
#pragma once

#include <sys/types.h>

#include <string>

// A child process that connects to the Unix socket at path whenever asked
// and hands the socket over: the server sees the child as its peer.
class OtherProgram {
public:
    explicit OtherProgram(const std::string &path);
    ~OtherProgram();  // the child exits; the sockets handed over stay
    OtherProgram(const OtherProgram &) = delete;
    OtherProgram &operator=(const OtherProgram &) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // A socket the child has connected, or -1.
    int connect();

private:
    int control_ = -1;
    pid_t pid_ = -1;
};
