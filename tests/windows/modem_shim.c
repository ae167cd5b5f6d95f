/* Test tooling only: an i386 LD_PRELOAD shim for wine that makes the
 * modem-line ioctls succeed on a pseudo-terminal. A pty has no modem lines;
 * wine's serial code then fails them with error 50 and ends every pending
 * WaitCommEvent with error 995 every few milliseconds. With the shim the
 * line calls succeed as on a real port, so the suite runs the library both
 * ways. Debian's i386 ntdll.so calls
 * __ioctl_time64, which is the symbol wrapped here (plain ioctl is not
 * reached). Built without the C library's development files: only dlsym and
 * the real __ioctl_time64 are needed, from libc.so.6 at run time. */
#define TIOCMGET 0x5415
#define TIOCMBIS 0x5416
#define TIOCMBIC 0x5417
#define TIOCMSET 0x5418
#define TIOCGICOUNT 0x545D
#define RTLD_NEXT ((void*)-1l)

extern void* dlsym(void* handle, const char* name);

typedef int (*ioctl_fn)(int, unsigned long, void*);

static int modem_request(unsigned long r) {
    return r == TIOCMGET || r == TIOCMBIS || r == TIOCMBIC || r == TIOCMSET || r == TIOCGICOUNT;
}

int __ioctl_time64(int fd, unsigned long request, void* arg) {
    static ioctl_fn real;
    if (!real) real = (ioctl_fn)dlsym(RTLD_NEXT, "__ioctl_time64");
    int rc = real(fd, request, arg);
    if (rc < 0 && modem_request(request)) {
        if (request == TIOCMGET && arg) *(int*)arg = 0;
        if (request == TIOCGICOUNT && arg) {
            char* p = (char*)arg;
            for (int i = 0; i < 80; ++i) p[i] = 0;
        }
        return 0;
    }
    return rc;
}
