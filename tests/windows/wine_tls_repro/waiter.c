/* Ends some threads, then loads five copies of a DLL.
 *
 *   waiter.exe COMn N  MODULE   N overlapped WaitCommEvent calls on COMn
 *   waiter.exe -    tN MODULE   N ordinary threads that start and end
 *
 * MODULE is the base name of the copies (MODULE0.dll .. MODULE4.dll). Each
 * line printed is one step done; "ok" is the last one. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static DWORD WINAPI quick(LPVOID arg) { return (DWORD)(UINT_PTR)arg; }

static void endThreads(int count) {
    int i;
    for (i = 0; i < count; i++) {
        HANDLE t = CreateThread(NULL, 0, quick, NULL, 0, NULL);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    printf("%d threads ended\n", count);
}

/* Each wait is cut short by the pty's failing modem-line query; a wait
 * that pends anyway is ended by clearing the mask. */
static int waitComm(const char* port, int count) {
    char path[64];
    HANDLE h, ev;
    int i;
    snprintf(path, sizeof path, "\\\\.\\%s", port);
    h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        printf("open %s failed: %lu\n", path, GetLastError());
        return 0;
    }
    SetCommMask(h, EV_RXCHAR);
    ev = CreateEventA(NULL, TRUE, FALSE, NULL);
    for (i = 0; i < count; i++) {
        OVERLAPPED ov = {0};
        DWORD mask = 0, n = 0;
        ov.hEvent = ev;
        ResetEvent(ev);
        if (!WaitCommEvent(h, &mask, &ov) && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(ev, 200) == WAIT_TIMEOUT) {
                SetCommMask(h, 0);
                WaitForSingleObject(ev, INFINITE);
                SetCommMask(h, EV_RXCHAR);
            }
            GetOverlappedResult(h, &ov, &n, TRUE);
        }
    }
    CloseHandle(h);
    CloseHandle(ev);
    printf("%d waits done\n", count);
    return 1;
}

int main(int argc, char** argv) {
    int i;
    if (argc != 4) {
        printf("usage: waiter.exe COMn|- N|tN MODULE\n");
        return 2;
    }
    if (argv[2][0] == 't') {
        endThreads(atoi(argv[2] + 1));
    } else if (!waitComm(argv[1], atoi(argv[2]))) {
        return 2;
    }
    fflush(stdout);
    Sleep(200); /* every ended thread is gone by now */
    for (i = 0; i < 5; i++) {
        char name[64];
        snprintf(name, sizeof name, "%s%d.dll", argv[3], i);
        printf("LoadLibrary %s -> %p\n", name, (void*)LoadLibraryA(name));
        fflush(stdout);
    }
    printf("ok\n");
    return 0;
}
