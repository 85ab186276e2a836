// A stand-in system logger for the logsink test: binds a UNIX datagram socket at the path
// given, creates the ready file, prints each datagram it receives on its own line and
// exits after the number of datagrams asked for (or after ten seconds).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: logsink_listener SOCKET READYFILE COUNT\n");
        return 2;
    }
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        std::perror("bind");
        return 1;
    }
    if (FILE* f = std::fopen(argv[2], "w")) std::fclose(f);
    int count = std::atoi(argv[3]);
    char buf[4096];
    for (int i = 0; i < count; i++) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = recv(s, buf, sizeof buf - 1, 0);
        if (n < 0) break;
        buf[n] = '\0';
        std::printf("%s\n", buf);
        std::fflush(stdout);
    }
    close(s);
    unlink(argv[1]);
    return 0;
}
