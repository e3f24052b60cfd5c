// The PC's local clock, read the same way everywhere (audit rows, file names, log lines).
#pragma once
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace qz {

// The current local date and time.
inline std::tm localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    return tm;
}

// Lima's wall clock (UTC-5, no daylight saving) at `t`, whatever the PC's own zone.
inline std::tm limaTime(std::time_t t) {
    std::time_t lima = t - 5 * 3600;
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &lima);
#else
    gmtime_r(&lima, &tm);
#endif
    return tm;
}

// A moment as the database writes one (timestamptz: "2026-12-18 05:31:48.12+00",
// "2026-12-18T05:31:48Z", "…-05:00"), shown as Lima's wall clock "DD/MM/YYYY HH:MM:SS", the
// layout of the audit trail's times. A text that is not such a moment is shown as it is.
inline std::string fechaHoraLima(std::string_view marca) {
    int a = 0, mes = 0, d = 0, h = 0, mi = 0, se = 0, n = 0;
    const std::string texto(marca);
    if (std::sscanf(texto.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d%n", &a, &mes, &d, &h, &mi, &se, &n) != 6)
        return texto;
    std::string_view resto = marca.substr(static_cast<size_t>(n));
    if (!resto.empty() && resto.front() == '.') {
        size_t i = 1;
        while (i < resto.size() && resto[i] >= '0' && resto[i] <= '9') ++i;
        resto.remove_prefix(i);
    }
    long desfase = 0;  // the moment's offset from UTC, in seconds
    if (resto == "Z" || resto.empty()) {
        desfase = 0;  // the database's own clock, which is UTC
    } else if (resto.front() == '+' || resto.front() == '-') {
        int oh = 0, om = 0;
        const std::string z(resto.substr(1));
        if (std::sscanf(z.c_str(), "%2d:%2d", &oh, &om) < 1 && std::sscanf(z.c_str(), "%2d%2d", &oh, &om) < 1) return texto;
        desfase = (resto.front() == '-' ? -1L : 1L) * (oh * 3600L + om * 60L);
    } else {
        return texto;
    }
    if (mes < 1 || mes > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return texto;
    // Days since 1970-01-01 of the civil date (H. Hinnant's algorithm), so no zone of the PC enters.
    const int y = a - (mes <= 2);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153u * static_cast<unsigned>(mes + (mes > 2 ? -3 : 9)) + 2u) / 5u + static_cast<unsigned>(d) - 1u;
    const unsigned doe = yoe * 365u + yoe / 4u - yoe / 100u + doy;
    const long long dias = static_cast<long long>(era) * 146097LL + static_cast<long long>(doe) - 719468LL;
    const std::time_t t = static_cast<std::time_t>(dias * 86400LL + h * 3600LL + mi * 60LL + se - desfase);
    const std::tm lima = limaTime(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", lima.tm_mday, lima.tm_mon + 1, lima.tm_year + 1900,
                  lima.tm_hour, lima.tm_min, lima.tm_sec);
    return buf;
}

// The current local time in a strftime layout, e.g. "%Y%m%d_%H%M%S".
inline std::string localNowText(const char* layout) {
    std::tm tm = localNow();
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, layout, &tm);
    return std::string(buf, n);
}

}  // namespace qz
