// Stands in for an engine process under a copied name. Says "ready" on standard output once its
// SIGTERM handling is in place; with --ignore-term it reports each SIGTERM ("term") and stays.
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

void Say(const char *text)
{
    ssize_t unused = ::write(STDOUT_FILENO, text, std::strlen(text));
    (void)unused;
}

void OnTerm(int)
{
    Say("term\n");
}

} // namespace

int main(int argc, char *argv[])
{
    struct sigaction action = {};
    action.sa_handler = (argc > 1 && std::strcmp(argv[1], "--ignore-term") == 0) ? OnTerm : SIG_DFL;
    sigaction(SIGTERM, &action, nullptr);
    Say("ready\n");
    for (;;)
        pause();
}
