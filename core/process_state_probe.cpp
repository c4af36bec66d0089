// A program with one process-wide counter of our own, which the process-state check must refuse.
namespace velora::core {
int g_probe_counter = 0;
}

int main() { return ++velora::core::g_probe_counter == 1 ? 0 : 1; }
