// A far link for the benchmark: holds every packet of one NFQUEUE for a fixed delay and drops a share
// of them at random. One runs in each of the benchmark's two network namespaces, on the packets that
// come into it, so each direction gets its own delay and loss.
//
// Usage: DelayLossQueue QUEUE DELAY_MS LOSS_PERCENT SEED
// Runs until SIGTERM or SIGINT, then lets every held packet go and prints "held=N dropped=N".
// Built by bench/run-far-link-bench (libnetfilter-queue), never by the project's build.
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    uint32_t id;
    Clock::time_point due;
};

struct Link {
    nfq_q_handle* queue = nullptr;
    std::chrono::milliseconds delay{50};
    double loss = 0.02;
    std::mt19937_64 random;
    std::uniform_real_distribution<double> draw{0.0, 1.0};
    // One delay for every packet: the packets fall due in the order they came.
    std::deque<Held> held;
    uint64_t heldTotal = 0;
    uint64_t dropped = 0;
};

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* packet, void* data) {
    auto& link = *static_cast<Link*>(data);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(packet);
    if (header == nullptr) {
        return 0;
    }
    const uint32_t id = ntohl(header->packet_id);
    if (link.draw(link.random) < link.loss) {
        ++link.dropped;
        return nfq_set_verdict(link.queue, id, NF_DROP, 0, nullptr);
    }
    ++link.heldTotal;
    link.held.push_back({id, Clock::now() + link.delay});
    return 0;
}

void releaseDue(Link& link, bool all) {
    const auto now = Clock::now();
    while (!link.held.empty() && (all || link.held.front().due <= now)) {
        nfq_set_verdict(link.queue, link.held.front().id, NF_ACCEPT, 0, nullptr);
        link.held.pop_front();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s QUEUE DELAY_MS LOSS_PERCENT SEED\n", argv[0]);
        return 2;
    }
    Link link;
    const auto queueNumber = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
    link.delay = std::chrono::milliseconds(std::strtol(argv[2], nullptr, 10));
    link.loss = std::strtod(argv[3], nullptr) / 100.0;
    link.random.seed(std::strtoull(argv[4], nullptr, 10));

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    nfq_handle* handle = nfq_open();
    if (handle == nullptr) {
        std::perror("nfq_open");
        return 1;
    }
    link.queue = nfq_create_queue(handle, queueNumber, &onPacket, &link);
    if (link.queue == nullptr) {
        std::perror("nfq_create_queue");
        nfq_close(handle);
        return 1;
    }
    // Only the packet's id is needed; a full queue would drop packets the link did not choose to.
    nfq_set_mode(link.queue, NFQNL_COPY_META, 0);
    nfq_set_queue_maxlen(link.queue, 100000);
    nfnl_rcvbufsiz(nfq_nfnlh(handle), 64 * 1024 * 1024);
    const int fd = nfq_fd(handle);
    std::printf("ready\n");
    std::fflush(stdout);

    alignas(nlmsghdr) static char buffer[1 << 16];
    uint64_t overruns = 0;
    while (!stopRequested) {
        int waitMs = -1;
        if (!link.held.empty()) {
            const auto left = link.held.front().due - Clock::now();
            waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            waitMs = waitMs < 0 ? 0 : waitMs;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, waitMs);
        if (ready > 0) {
            // Everything queued now, without blocking, so that no packet waits behind a verdict.
            for (;;) {
                const ssize_t length = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (length < 0) {
                    if (errno == ENOBUFS) {
                        ++overruns;
                        continue;
                    }
                    break;
                }
                nfq_handle_packet(handle, buffer, static_cast<int>(length));
            }
        }
        releaseDue(link, false);
    }
    releaseDue(link, true);
    nfq_destroy_queue(link.queue);
    nfq_close(handle);
    std::printf("held=%llu dropped=%llu overruns=%llu\n", static_cast<unsigned long long>(link.heldTotal),
                static_cast<unsigned long long>(link.dropped), static_cast<unsigned long long>(overruns));
    return 0;
}
