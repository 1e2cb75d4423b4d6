/*
 * peak_rss.cpp - runs a program and writes its peak resident memory in KiB
 * to a file.  Usage: peak_rss FILE PROGRAM [ARGS...]; ends as the program did.
 *
 * A process started straight from a test inherits the test's own high-water
 * mark when it is exec'd (the test's memory counts as its own), so the
 * figure of a tool run would be at least the test's.  This small process in
 * between forks a child whose mark starts from its own few pages.
 */
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) return 127;
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 127;
    if (FILE *f = fopen(argv[1], "w")) {
        fprintf(f, "%ld\n", usage.ru_maxrss);
        fclose(f);
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
