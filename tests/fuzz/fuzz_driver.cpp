// A small fuzzing driver for LLVMFuzzerTestOneInput targets in builds without libFuzzer (the g++
// sanitizer builds). It replays every seed, then runs seeded, structure-aware mutations of the
// seeds for a bounded number of runs and time:
//
//   state_fuzz [-runs=N] [-max_total_time=S] [-timeout=S] [-seed=N] [-dict=FILE]... [-artifact_prefix=P] FILE_OR_DIR...
//
// Mutations: bit flips, random bytes, erased, duplicated and truncated ranges, splices with another
// input, JSON tokens and dictionary entries (libFuzzer's dictionary format) inserted or written
// over, and edits of the parsed JSON tree (values replaced by extreme numbers, other types, copies
// of other nodes or deep nesting, members dropped or repeated). Inputs that still parse as JSON
// join the pool, so mutations build on each other. A fixed seed and run count give the same
// inputs every time. The input being run when the process dies is written to
// <artifact_prefix>crash-input, and the seed is printed at the start, to replay it. With -timeout,
// an input that runs longer than that many seconds (a loop that makes no progress) is a failure
// too: its input is written the same way and the process ends with status 70.
#include <cJSON.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv) __attribute__ ((weak));
extern "C" void __sanitizer_set_death_callback (void (*callback) (void)) __attribute__ ((weak));

namespace
{
using Bytes = std::string;

// The input being run, for the crash handlers; only async-signal-safe calls touch it there.
const char* currentData = nullptr;
size_t currentSize = 0;
char crashPath[4096] = "crash-input";

void writeCurrentInput()
{
    static volatile sig_atomic_t written = 0;
    if (written || currentData == nullptr)
        return;
    written = 1;
    const int fd = ::open (crashPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < currentSize)
    {
        const ssize_t n = ::write (fd, currentData + done, currentSize - done);
        if (n <= 0)
            break;
        done += (size_t) n;
    }
    ::close (fd);
    static const char note[] = "fuzz_driver: the input that was running is in the crash-input file\n";
    (void) ! ::write (2, note, sizeof (note) - 1);
}

void onTimeout (int)
{
    static const char note[] = "fuzz_driver: an input ran longer than the -timeout limit\n";
    (void) ! ::write (2, note, sizeof (note) - 1);
    writeCurrentInput();
    ::_exit (70);
}

void onSignal (int sig)
{
    writeCurrentInput();
    std::signal (sig, SIG_DFL);
    std::raise (sig);
}

bool readFile (const std::string& path, Bytes& out)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

void collect (const std::string& path, std::vector<Bytes>& pool)
{
    struct stat st {};
    if (::stat (path.c_str(), &st) != 0)
    {
        std::fprintf (stderr, "fuzz_driver: cannot read %s\n", path.c_str());
        return;
    }
    if (S_ISDIR (st.st_mode))
    {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir (path.c_str()))
        {
            while (const dirent* e = ::readdir (dir))
                if (e->d_name[0] != '.')
                    names.push_back (path + "/" + e->d_name);
            ::closedir (dir);
        }
        std::sort (names.begin(), names.end()); // the same order on every machine
        for (const auto& name : names)
            collect (name, pool);
        return;
    }
    Bytes b;
    if (readFile (path, b))
        pool.push_back (std::move (b));
}

/** libFuzzer's dictionary format: one "quoted entry" a line, optionally name=, with \\, \" and \xAB. */
void readDictionary (const std::string& path, std::vector<Bytes>& entries)
{
    std::ifstream in (path);
    std::string line;
    while (std::getline (in, line))
    {
        const size_t open = line.find ('"'), close = line.rfind ('"');
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open)
            continue;
        Bytes entry;
        for (size_t i = open + 1; i < close; ++i)
        {
            if (line[i] == '\\' && i + 1 < close)
            {
                const char c = line[++i];
                if (c == 'x' && i + 2 < close)
                {
                    entry.push_back ((char) std::strtol (line.substr (i + 1, 2).c_str(), nullptr, 16));
                    i += 2;
                }
                else
                {
                    entry.push_back (c);
                }
            }
            else
            {
                entry.push_back (line[i]);
            }
        }
        if (! entry.empty())
            entries.push_back (entry);
    }
}

class Mutator
{
public:
    Mutator (uint32_t seed, std::vector<Bytes> dictionary) : random (seed), dict (std::move (dictionary)) {}

    Bytes mutate (const Bytes& original, const std::vector<Bytes>& pool)
    {
        Bytes b = original;
        const int steps = 1 + (int) below (4);
        for (int i = 0; i < steps; ++i)
        {
            if (below (3) == 0 && treeEdit (b, pool))
                continue;
            byteEdit (b, pool);
        }
        if (b.size() > maxSize)
            b.resize (maxSize);
        return b;
    }

private:
    static constexpr size_t maxSize = 1 << 17;

    uint32_t below (uint32_t n) { return n == 0 ? 0 : (uint32_t) (random() % n); }
    size_t at (const Bytes& b) { return b.empty() ? 0 : below ((uint32_t) b.size() + 1); }

    const Bytes& token()
    {
        static const std::vector<Bytes> tokens { "{", "}", "[", "]", "\"", ":", ",", "-", "0", "-1", "1e999", "-1e309",
                                                 "4294967296", "2147483648", "42000", "16.9", "17", "null", "true",
                                                 "false", "\\u0000", "\\ud800", "\\\"", "NaN", "\xff", "\xc3", "\xe2\x88",
                                                 "{}", "[]", "\"\"" };
        if (! dict.empty() && below (2) == 0)
            return dict[below ((uint32_t) dict.size())];
        return tokens[below ((uint32_t) tokens.size())];
    }

    void byteEdit (Bytes& b, const std::vector<Bytes>& pool)
    {
        const size_t p = at (b);
        switch (below (9))
        {
            case 0: if (! b.empty()) b[p % b.size()] ^= (char) (1u << below (8)); break;
            case 1: if (! b.empty()) b[p % b.size()] = (char) below (256); break;
            case 2: b.insert (p, 1, (char) below (256)); break;
            case 3: b.erase (std::min (p, b.size()), 1 + below (32)); break;
            case 4:
            {
                const size_t from = at (b);
                b.insert (p, b.substr (std::min (from, b.size()), 1 + below (64)));
                break;
            }
            case 5: b.resize (std::min (p, b.size())); break;
            case 6:
            {
                // Splice: this input up to p, then another input from a point of its own.
                const Bytes& other = pool[below ((uint32_t) pool.size())];
                b = b.substr (0, p) + other.substr (std::min<size_t> (at (other), other.size()));
                break;
            }
            case 7:
            {
                const Bytes& t = token();
                if (below (2) == 0 || b.size() < p + t.size())
                    b.insert (p, t);
                else
                    b.replace (p, t.size(), t);
                break;
            }
            default: b.insert (p, token()); break;
        }
    }

    /** Every node of the tree (the root included), depth first. */
    static void nodes (cJSON* item, std::vector<cJSON*>& out)
    {
        out.push_back (item);
        for (cJSON* child = item->child; child != nullptr; child = child->next)
            nodes (child, out);
    }

    cJSON* replacement (const std::vector<cJSON*>& all)
    {
        static const double numbers[] = { 0.0, -1.0, 1.0, 0.5, 7.0, 8.0, 9.0, 12.0, 16.0, 16.9, 17.0, 33.0, 42000.0,
                                          2147483647.0, 2147483648.0, -2147483649.0, 1e308, -1e308, 1e-310, 4294967296.0 };
        switch (below (7))
        {
            case 0: return cJSON_CreateNumber (numbers[below ((uint32_t) std::size (numbers))]);
            case 1: return cJSON_CreateString (below (2) == 0 ? "" : "0.5");
            case 2: return cJSON_CreateNull();
            case 3: return cJSON_CreateBool (below (2));
            case 4: return below (2) == 0 ? cJSON_CreateArray() : cJSON_CreateObject();
            case 5:
            {
                // A chain of arrays, deeper than any document needs.
                cJSON* outer = cJSON_CreateArray();
                cJSON* inner = outer;
                const int depth = 1 + (int) below (1200);
                for (int d = 0; d < depth; ++d)
                {
                    cJSON* next = cJSON_CreateArray();
                    cJSON_AddItemToArray (inner, next);
                    inner = next;
                }
                return outer;
            }
            default: return cJSON_Duplicate (all[below ((uint32_t) all.size())], 1);
        }
    }

    bool treeEdit (Bytes& b, const std::vector<Bytes>& pool)
    {
        (void) pool;
        cJSON* root = cJSON_ParseWithLength (b.data(), b.size());
        if (root == nullptr)
            return false;
        std::vector<cJSON*> all;
        nodes (root, all);
        cJSON* target = all[below ((uint32_t) all.size())];
        cJSON* parent = nullptr;
        for (cJSON* n : all)
            for (cJSON* c = n->child; c != nullptr; c = c->next)
                if (c == target)
                    parent = n;

        if (parent == nullptr)
        {
            // The root itself: wrap it or give it a new member.
            if (cJSON_IsObject (root) && ! dict.empty())
            {
                Bytes key = dict[below ((uint32_t) dict.size())];
                key.erase (std::remove (key.begin(), key.end(), '"'), key.end());
                cJSON_AddItemToObject (root, key.c_str(), replacement (all));
            }
        }
        else
        {
            switch (below (4))
            {
                case 0: cJSON_DetachItemViaPointer (parent, target); cJSON_Delete (target); break;
                case 1:
                {
                    cJSON* copy = cJSON_Duplicate (target, 1);
                    if (copy == nullptr)
                        break;
                    if (cJSON_IsArray (parent))
                        cJSON_AddItemToArray (parent, copy);
                    else
                        cJSON_AddItemToObject (parent, target->string != nullptr ? target->string : "x", copy);
                    break;
                }
                case 2:
                    if (cJSON_IsNumber (target))
                    {
                        const double delta = below (2) == 0 ? 1.0 : -1.0;
                        cJSON_SetNumberHelper (target, target->valuedouble + delta);
                        break;
                    }
                    [[fallthrough]];
                default:
                {
                    cJSON* with = replacement (all);
                    if (with != nullptr && ! cJSON_ReplaceItemViaPointer (parent, target, with))
                        cJSON_Delete (with);
                    break;
                }
            }
        }
        char* printed = below (2) == 0 ? cJSON_PrintUnformatted (root) : cJSON_Print (root);
        cJSON_Delete (root);
        if (printed == nullptr)
            return false;
        b = printed;
        cJSON_free (printed);
        return true;
    }

    std::mt19937 random;
    std::vector<Bytes> dict;
};

bool option (const char* arg, const char* name, std::string& value)
{
    const size_t n = std::strlen (name);
    if (std::strncmp (arg, name, n) != 0 || arg[n] != '=')
        return false;
    value = arg + n + 1;
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    long long runs = 1000, seconds = 60, timeout = 0;
    uint32_t seed = 1;
    std::string artifactPrefix;
    std::vector<Bytes> pool, dictionary;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i)
    {
        std::string v;
        if (option (argv[i], "-runs", v))
            runs = std::atoll (v.c_str());
        else if (option (argv[i], "-max_total_time", v))
            seconds = std::atoll (v.c_str());
        else if (option (argv[i], "-timeout", v))
            timeout = std::atoll (v.c_str());
        else if (option (argv[i], "-seed", v))
            seed = (uint32_t) std::strtoul (v.c_str(), nullptr, 10);
        else if (option (argv[i], "-dict", v))
            readDictionary (v, dictionary);
        else if (option (argv[i], "-artifact_prefix", v))
            artifactPrefix = v;
        else if (argv[i][0] == '-')
            std::fprintf (stderr, "fuzz_driver: ignoring %s\n", argv[i]);
        else
            inputs.push_back (argv[i]);
    }
    std::snprintf (crashPath, sizeof (crashPath), "%scrash-input", artifactPrefix.c_str());

    for (const auto& path : inputs)
        collect (path, pool);
    if (pool.empty())
        pool.push_back ("{}");
    const size_t seeds = pool.size();

    // With a sanitizer, its own reports of faults come first and call back here; the handlers
    // take what it leaves (an abort or trap of a broken property).
    if (__sanitizer_set_death_callback != nullptr)
    {
        __sanitizer_set_death_callback (&writeCurrentInput);
        for (int sig : { SIGILL, SIGABRT })
            std::signal (sig, &onSignal);
    }
    else
    {
        for (int sig : { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT })
            std::signal (sig, &onSignal);
    }

    if (timeout > 0)
        std::signal (SIGALRM, &onTimeout);

    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize (&argc, &argv);

    std::printf ("fuzz_driver: seed %u, %zu inputs, %zu dictionary entries, up to %lld runs or %lld s", seed, seeds,
                 dictionary.size(), runs, seconds);
    if (timeout > 0)
        std::printf (", at most %lld s an input", timeout);
    std::printf ("\n");
    std::fflush (stdout);

    const auto run = [timeout] (const Bytes& b)
    {
        currentData = b.data();
        currentSize = b.size();
        if (timeout > 0)
            ::alarm ((unsigned) timeout);
        LLVMFuzzerTestOneInput (reinterpret_cast<const uint8_t*> (b.data()), b.size());
        if (timeout > 0)
            ::alarm (0);
        currentData = nullptr;
    };

    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < seeds; ++i)
        run (pool[i]);

    Mutator mutator (seed, dictionary);
    std::mt19937 pick (seed ^ 0x9e3779b9u);
    long long done = 0;
    const size_t poolLimit = seeds + 512;
    for (; done < runs; ++done)
    {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds (seconds))
            break;
        const Bytes input = mutator.mutate (pool[pick() % pool.size()], pool);
        run (input);
        cJSON* parsed = cJSON_ParseWithLength (input.data(), input.size());
        if (parsed != nullptr)
        {
            cJSON_Delete (parsed);
            if (pool.size() < poolLimit)
                pool.push_back (input);
            else
                pool[seeds + pick() % (poolLimit - seeds)] = input;
        }
    }

    const double elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    std::printf ("fuzz_driver: %zu seeds and %lld mutated inputs in %.1f s, no failure\n", seeds, done, elapsed);
    return 0;
}
