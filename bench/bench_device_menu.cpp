// Filling the window's device choice after a scan, on a choice built
// without a display.
//
// - fill_menu/N: fill_device_menu with N network targets (every 100th
//   device answered twice), as the window does after each scan.
// - add_each/N: the same labels added one by one with the toolkit's add(),
//   which searches the menu for an equal entry each time.
//
// The ratio compares adding one by one with the one-pass fill, for 20000
// devices.  What a fill of 20000 adds to a whole scan is measured by
// bench/scan_bench.sh.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <FL/Fl_Choice.H>

#include "gui/gui.h"
#include "ratio.h"
#include "core/discovery.h"

namespace {

qd_vector *network_targets(int count)
{
    qd_vector *list = qd_vector_create_ptr(nullptr, 10, target_free);
    for (int i = 0; i < count; i++) {
        SetupTarget *target = target_new(TARGET_NETWORK);
        int n = i % 100 == 99 ? i - 1 : i;  // a second answer
        const uint8_t mac[6] = {0x02, 0, 0, static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 8),
                                static_cast<uint8_t>(n)};
        memcpy(target->mac, mac, 6);
        qd_vector_push(list, target);
    }
    return list;
}

void fill_menu(benchmark::State &state)
{
    qd_vector *list = network_targets(static_cast<int>(state.range(0)));
    Fl_Choice choice(0, 0, 100, 20);
    for (auto _ : state) {
        fill_device_menu(&choice, list);
        choice.value(0);
    }
    state.counters["entries"] = choice.size() - 1;
    fill_device_menu(&choice, nullptr);
    qd_vector_delete(list);
}
BENCHMARK(fill_menu)->Arg(10)->Arg(20000)->Unit(benchmark::kMicrosecond);

void add_each(benchmark::State &state)
{
    qd_vector *list = network_targets(static_cast<int>(state.range(0)));
    Fl_Choice choice(0, 0, 100, 20);
    for (auto _ : state) {
        choice.clear();
        for (uint32_t i = 0; i < qd_vector_size(list); i++) {
            SetupTarget *target =
                static_cast<SetupTarget *>(qd_vector_get(list, i));
            char *label = target_label(target);
            target->menu_index = choice.add(label);
            free(label);
        }
        choice.value(0);
    }
    state.counters["entries"] = choice.size() - 1;
    qd_vector_delete(list);
}
BENCHMARK(add_each)->Arg(10)->Arg(20000)->Unit(benchmark::kMicrosecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char **argv)
{
    return bench_ratio_main(argc, argv,
                            {
                                {"add_each/20000", "fill_menu/20000", 0},
                            });
}
