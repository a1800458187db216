/* A user-space file system server that answers INIT and nothing else: it reads every later
 * request and never answers it, as a squashfuse blocked on its image would. Whoever looks into
 * its mount waits in the kernel, beyond any kill, for as long as it lives.
 *   silent-fuse-server <mount point> <report file>
 * It mounts through fusermount3 (named and typed as a squashfuse mount, so the disk-image tool
 * takes it for one) and appends to the report file, which must exist: "ready" once INIT is
 * answered, "signal N" for every signal it is sent that it can catch, and "unmounted" when the
 * file system goes, after which it ends with 0. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static int report = -1;

static void say(const char* text) {
    if (write(report, text, strlen(text)) < 0) _exit(3);
}

/* Only async-signal-safe calls here. */
static void onSignal(int number) {
    char line[24] = "signal ";
    size_t at = strlen(line);
    char digits[8];
    size_t count = 0;
    do {
        digits[count++] = (char)('0' + number % 10);
        number /= 10;
    } while (number > 0);
    while (count > 0) line[at++] = digits[--count];
    line[at++] = '\n';
    if (write(report, line, at) < 0) _exit(3);
}

/* Mounts at point through fusermount3, the way libfuse does for a user: the helper opens
 * /dev/fuse, mounts, and hands the descriptor back over a socket named in _FUSE_COMMFD. */
static int mountedDevice(const char* point) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
    char number[16];
    snprintf(number, sizeof number, "%d", pair[0]);
    if (setenv("_FUSE_COMMFD", number, 1) != 0) return -1;
    const pid_t helper = fork();
    if (helper == 0) {
        close(pair[1]);
        execl("/usr/bin/fusermount3", "fusermount3", "-o", "fsname=squashfuse,subtype=squashfuse", "--", point,
              (char*)NULL);
        _exit(127);
    }
    unsetenv("_FUSE_COMMFD");
    close(pair[0]);
    int device = -1;
    if (helper > 0) {
        char byte = 0;
        char control[CMSG_SPACE(sizeof(int))];
        struct iovec data = {&byte, 1};
        struct msghdr message = {0};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(pair[1], &message, 0) > 0) {
            struct cmsghdr* header = CMSG_FIRSTHDR(&message);
            if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
                memcpy(&device, CMSG_DATA(header), sizeof device);
        }
        int status = 0;
        while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(pair[1]);
    return device;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <mount point> <report file>\n", argv[0]);
        return 2;
    }
    report = open(argv[2], O_WRONLY | O_APPEND | O_CLOEXEC);
    if (report < 0) return 1;
    const int device = mountedDevice(argv[1]);
    if (device < 0) {
        say("no mount\n");
        return 1;
    }
    /* From here on no child of its own is left, so any signal came from outside. */
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP) sigaction(number, &action, NULL);

    /* Large enough for any request the kernel may send. */
    static char request[(1 << 20) + 4096];
    for (;;) {
        const ssize_t got = read(device, request, sizeof request);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0 && errno == ENODEV) {
            say("unmounted\n");
            return 0;
        }
        if (got < (ssize_t)sizeof(struct fuse_in_header)) return 1;
        const struct fuse_in_header* in = (const struct fuse_in_header*)request;
        if (in->opcode != FUSE_INIT) continue;
        struct {
            struct fuse_out_header header;
            struct fuse_init_out init;
        } reply;
        memset(&reply, 0, sizeof reply);
        reply.header.len = sizeof reply;
        reply.header.unique = in->unique;
        reply.init.major = FUSE_KERNEL_VERSION;
        reply.init.minor = 31;
        reply.init.max_write = 4096;
        if (write(device, &reply, sizeof reply) != (ssize_t)sizeof reply) return 1;
        say("ready\n");
    }
}
