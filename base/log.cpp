// log.cpp - diagnostics: per-module thresholds, line pieces, output on
// stderr (coloured when it is a terminal) or through an installed output
// function.
//
// Every line is built in one 1024-byte stack buffer.  Pieces are appended
// with bounded formatting; the first piece that does not fit is cut and
// ends the line, so a line never exceeds 1023 characters and nothing is
// allocated here (the error text comes from the caller thread's own buffer,
// see errno_reg.cpp).  No lock: the configuration is meant to be set before
// the program starts working, and each line is one write to stderr.
#include "qd_base.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// The ids are compiled into the call sites, so the table keeps all 122
// records.  The four used by this system carry their library names; the
// others are named "module<id>" so that a line from one of them still says
// where it came from and qd_log_find_module can find it.
#define QD_MOD(id) {"module" #id, QD_LOG_INF}
#define QD_MOD_NAMED(name) {name, QD_LOG_INF}

qd_log_module qd_log_modules[QD_LOG_MODULE_COUNT] = {
    QD_MOD(0),   QD_MOD(1),   QD_MOD(2),   QD_MOD(3),   QD_MOD(4),
    QD_MOD(5),   QD_MOD(6),   QD_MOD(7),   QD_MOD(8),   QD_MOD(9),
    QD_MOD(10),  QD_MOD(11),  QD_MOD(12),  QD_MOD(13),  QD_MOD(14),
    QD_MOD(15),  QD_MOD(16),  QD_MOD(17),  QD_MOD(18),  QD_MOD(19),
    QD_MOD(20),  QD_MOD(21),  QD_MOD(22),  QD_MOD(23),  QD_MOD(24),
    QD_MOD(25),  QD_MOD(26),  QD_MOD(27),  QD_MOD(28),  QD_MOD(29),
    QD_MOD(30),  QD_MOD(31),  QD_MOD(32),  QD_MOD(33),  QD_MOD(34),
    QD_MOD(35),  QD_MOD(36),  QD_MOD(37),  QD_MOD(38),  QD_MOD(39),
    QD_MOD(40),  QD_MOD(41),  QD_MOD(42),  QD_MOD(43),  QD_MOD(44),
    QD_MOD(45),  QD_MOD(46),  QD_MOD(47),  QD_MOD(48),  QD_MOD(49),
    QD_MOD(50),  QD_MOD_NAMED("libqd_base"),           QD_MOD(52),
    QD_MOD(53),  QD_MOD(54),  QD_MOD(55),  QD_MOD(56),  QD_MOD(57),
    QD_MOD(58),  QD_MOD(59),  QD_MOD(60),  QD_MOD(61),  QD_MOD(62),
    QD_MOD(63),  QD_MOD(64),  QD_MOD(65),  QD_MOD(66),  QD_MOD(67),
    QD_MOD(68),  QD_MOD(69),  QD_MOD(70),  QD_MOD(71),  QD_MOD(72),
    QD_MOD(73),  QD_MOD(74),  QD_MOD(75),  QD_MOD(76),  QD_MOD(77),
    QD_MOD(78),  QD_MOD(79),  QD_MOD(80),  QD_MOD_NAMED("libqd_intl"),
    QD_MOD(82),  QD_MOD(83),  QD_MOD(84),  QD_MOD(85),  QD_MOD(86),
    QD_MOD(87),  QD_MOD(88),  QD_MOD(89),  QD_MOD(90),  QD_MOD(91),
    QD_MOD(92),  QD_MOD(93),  QD_MOD(94),  QD_MOD(95),  QD_MOD(96),
    QD_MOD(97),  QD_MOD(98),  QD_MOD(99),  QD_MOD(100), QD_MOD(101),
    QD_MOD_NAMED("libqd_setup_proto"),     QD_MOD(103), QD_MOD(104),
    QD_MOD(105), QD_MOD(106), QD_MOD(107), QD_MOD(108), QD_MOD(109),
    QD_MOD(110), QD_MOD(111), QD_MOD(112), QD_MOD(113), QD_MOD(114),
    QD_MOD(115), QD_MOD(116), QD_MOD(117), QD_MOD(118), QD_MOD(119),
    QD_MOD(120), QD_MOD_NAMED("setup"),
};

#undef QD_MOD
#undef QD_MOD_NAMED

static_assert(QD_MOD_BASE == 51 && QD_MOD_INTL == 81 &&
                  QD_MOD_SETUP_PROTO == 102 && QD_MOD_SETUP == 121,
              "the module table above names these four ids");

namespace {

uint32_t g_log_options = QD_LOG_OPT_MODULE | QD_LOG_OPT_FILELINE;
qd_log_output_fn g_log_output = nullptr;

// Indexed by level; index 0 is the reset that ends a coloured line.
const char *const k_log_colours[] = {
    "\033[0m", "\033[0;31m", "\033[0;35m", "\033[0;34m", "\033[0m", "\033[0m",
};
const char *const k_log_tags[] = {
    "", "[ERR]:", "[WRN]:", "[INF]:", "[DBG]:", "[TRC]:",
};

}  // namespace

namespace {

constexpr size_t k_line_size = 1024;
constexpr size_t k_dump_row_chars = 77; // "    0000: ", 16 columns, text
constexpr size_t k_dump_row_bytes = 16;

// The line under construction.  Once a piece has been cut, the line is
// closed and every later append is a no-op.
struct line_buffer {
    char text[k_line_size];
    size_t length;
    bool closed;
};

void line_vappend(line_buffer *b, const char *format, va_list args)
{
    if (b->closed)
        return;
    size_t room = k_line_size - b->length;
    int n = vsnprintf(b->text + b->length, room, format, args);
    if (n < 0) {
        b->text[b->length] = '\0';
        b->closed = true;
    } else if (static_cast<size_t>(n) >= room) {
        b->length = k_line_size - 1;
        b->closed = true;
    } else {
        b->length += static_cast<size_t>(n);
    }
}

void line_append(line_buffer *b, const char *format, ...) QD_PRINTF(2, 3);
void line_append(line_buffer *b, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    line_vappend(b, format, args);
    va_end(args);
}

void line_header(line_buffer *b, int module, int level, const char *file,
                 int line, const char *function)
{
    b->length = 0;
    b->closed = false;
    b->text[0] = '\0';

    uint32_t options = g_log_options;
    if (level >= QD_LOG_ERR && level <= QD_LOG_TRC)
        line_append(b, "%s", k_log_tags[level]);
    if (options & QD_LOG_OPT_TIME) {
        char stamp[26];
        time_t now = time(nullptr);
        struct tm local;
        if (localtime_r(&now, &local) &&
            strftime(stamp, sizeof stamp, "[%m/%d/%Y %T]", &local) > 0)
            line_append(b, "%s:", stamp);
    }
    if (options & QD_LOG_OPT_MODULE) {
        if (static_cast<unsigned>(module) >= QD_LOG_MODULE_COUNT) {
            line_append(b, "[<unregistered>]:");
        } else {
            const char *name = qd_log_modules[module].name;
            line_append(b, "[%.*s]:", static_cast<int>(strnlen(name, 63)),
                        name);
        }
    }
    if (options & QD_LOG_OPT_FILELINE)
        line_append(b, "[%s:%d]:", file ? file : "", line);
    // The function piece precedes the pid piece, whatever their bits.
    if (options & QD_LOG_OPT_FUNCTION)
        line_append(b, "[%s()]:", function ? function : "");
    if (options & QD_LOG_OPT_PID)
        line_append(b, "[%d]:", static_cast<int>(getpid()));
}

void line_strip_line_feeds(line_buffer *b)
{
    while (b->length > 0 && b->text[b->length - 1] == '\n')
        b->text[--b->length] = '\0';
}

void line_emit(int level, const char *text)
{
    int colour = (g_log_options & QD_LOG_OPT_NOCOLOR) ? 0 : level;
    qd_log_output_fn output = g_log_output;
    if (output) {
        output(colour, text);
        return;
    }
    // Colour sequences are for a person at a terminal; in a file, a pipe or
    // a journal they are only noise around the line.
    if (colour >= 1 && colour <= 5 && isatty(STDERR_FILENO) == 1)
        fprintf(stderr, "%s%s%s\n", k_log_colours[colour], text,
                k_log_colours[0]);
    else
        fprintf(stderr, "%s%s%s\n", "", text, "");
}

// One dump row of up to 16 bytes: offset, hex columns, text column.
void dump_row(line_buffer *b, size_t offset, const unsigned char *bytes,
              size_t n)
{
    char hex[k_dump_row_bytes * 3 + 2];
    char shown[k_dump_row_bytes + 1];
    size_t at = 0;
    for (size_t i = 0; i < k_dump_row_bytes; i++) {
        if (i < n) {
            snprintf(hex + at, sizeof hex - at, "%02x ", bytes[i]);
            shown[i] = isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
        } else {
            memcpy(hex + at, "   ", 4);
            shown[i] = ' ';
        }
        at += 3;
        if (i == 7)
            hex[at++] = ' ';
    }
    hex[at] = '\0';
    shown[k_dump_row_bytes] = '\0';
    line_append(b, "    %04zx: %s %s\n", offset, hex, shown);
}

} // namespace

void qd_log(int module, int level, const char *file, int line,
            const char *function, int with_errno, const char *format, ...)
{
    int saved_errno = errno;
    line_buffer b;
    line_header(&b, module, level, file, line, function);

    va_list args;
    va_start(args, format);
    line_vappend(&b, format ? format : "", args);
    va_end(args);
    if (with_errno)
        line_append(&b, ": %s", qd_strerror(saved_errno));

    line_strip_line_feeds(&b);
    line_emit(level, b.text);
    errno = saved_errno;
}

void qd_log_hexdump(int module, int level, const char *file, int line,
                    const char *function, const char *caption,
                    const void *data, size_t length)
{
    int saved_errno = errno;
    line_buffer b;
    line_header(&b, module, level, file, line, function);
    if (caption)
        line_append(&b, "%s", caption);

    // Only whole rows are dumped (none when the caption was cut); the
    // rest of the data is left out.
    size_t space = k_line_size - b.length;
    size_t dump =
        b.closed ? 0 : (space - 1) / k_dump_row_chars * k_dump_row_bytes;
    if (!data)
        length = 0;
    if (dump > length)
        dump = length;

    // The rows start on a line of their own.
    if (b.length > 0 && b.text[b.length - 1] != '\n') {
        if (space == 1)
            b.text[b.length - 1] = '\n';
        else
            line_append(&b, "\n");
    }
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (size_t offset = 0; offset < dump; offset += k_dump_row_bytes) {
        size_t n = dump - offset;
        dump_row(&b, offset, bytes + offset,
                 n < k_dump_row_bytes ? n : k_dump_row_bytes);
    }

    line_strip_line_feeds(&b);
    line_emit(level, b.text);
    errno = saved_errno;
}

int qd_log_set_options(uint32_t set_bits, uint32_t clear_bits)
{
    g_log_options = (g_log_options | set_bits) & ~clear_bits;
    return 0;
}

uint32_t qd_log_options(void)
{
    return g_log_options;
}

int qd_log_set_level(int module, int level)
{
    if (static_cast<unsigned>(module) >= QD_LOG_MODULE_COUNT)
        return -1;
    qd_log_modules[module].level = static_cast<uint8_t>(level);
    return 0;
}

int qd_log_set_all_levels(int level)
{
    for (qd_log_module &m : qd_log_modules)
        m.level = static_cast<uint8_t>(level);
    return 0;
}

int qd_log_find_module(const char *name)
{
    if (!name)
        return -1;
    for (int id = 0; id < QD_LOG_MODULE_COUNT; id++)
        if (strncmp(qd_log_modules[id].name, name,
                    sizeof qd_log_modules[id].name) == 0)
            return id;
    return -1;
}

void qd_log_set_output(qd_log_output_fn function)
{
    g_log_output = function;
}

void qd_log_clear_output(void)
{
    g_log_output = nullptr;
}
