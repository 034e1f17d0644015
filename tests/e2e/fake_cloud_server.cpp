// The fake cloud as a program of its own, for runs of the standalone program from outside: the
// account service with one user and its browser sign-in page, the Firebase services, a few
// community presets with covers, and analytics that answer "1". Prints "port <n>" once it listens
// on 127.0.0.1 and serves until SIGINT or SIGTERM.
//
// GET /__e2e/requests answers with every request received so far (method, path, query, body and
// whether it carried a bearer token), as a JSON array, so that a driver can check what the program
// sent.
//
//   fake_cloud_server --project <id> --api-key <key> --user <id> <name> <firebase refresh token>
//                     [--preset <id> <name> <document file> <cover png file>]...

#include "FakeAccount.h"
#include "FakeCloud.h"
#include "FakeCommunity.h"
#include "FakeFirebase.h"

#include <cjson/cJSON.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Kestrunel::Testing;

namespace
{
struct Preset
{
    std::string id, name, documentFile, coverFile;
};

std::string readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        throw std::runtime_error ("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string printed (cJSON* json)
{
    char* text = cJSON_PrintUnformatted (json);
    std::string result = text != nullptr ? text : "null";
    cJSON_free (text);
    cJSON_Delete (json);
    return result;
}

/** A list item as the community service sends it. */
std::string itemJson (const Preset& p, int index, const std::string& imageUrl)
{
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject (o, "id", p.id.c_str());
    cJSON_AddStringToObject (o, "name", p.name.c_str());
    cJSON_AddStringToObject (o, "description", ("A community sound, " + p.name).c_str());
    cJSON_AddNumberToObject (o, "user_id", 70 + index);
    cJSON_AddStringToObject (o, "username", "Community Singer");
    cJSON* images = cJSON_AddObjectToObject (o, "images");
    cJSON_AddStringToObject (images, "200", imageUrl.c_str());
    // Published from the plug-in: the Featured list shows these by default ("Made in Loomsted").
    cJSON_AddStringToObject (o, "source", "plugin");
    cJSON_AddNumberToObject (o, "engine_version", 16);
    cJSON_AddNumberToObject (o, "like_count", 120 - 17 * index);
    cJSON_AddStringToObject (o, "created_at", "2026-02-01T09:00:00.000Z");
    cJSON_AddStringToObject (o, "updated_at", "2026-03-01T10:00:00.000Z");
    return printed (o);
}

std::string requestLog (const FakeCloud& cloud)
{
    cJSON* list = cJSON_CreateArray();
    for (const auto& r : cloud.requests())
    {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject (o, "method", r.method.c_str());
        cJSON_AddStringToObject (o, "path", r.path.c_str());
        cJSON_AddStringToObject (o, "query", r.query.c_str());
        cJSON_AddStringToObject (o, "body", r.body.c_str());
        // Whether the request carried a service token (the token itself stays out of the log).
        cJSON_AddBoolToObject (o, "bearer", r.header ("Authorization").rfind ("Bearer ", 0) == 0);
        cJSON_AddItemToArray (list, o);
    }
    return printed (list);
}

[[noreturn]] void usage (const std::string& problem)
{
    std::cerr << "fake_cloud_server: " << problem << "\n"
              << "usage: fake_cloud_server --project <id> --api-key <key> --user <id> <name> <refresh token>\n"
                 "                         [--preset <id> <name> <document file> <cover png file>]...\n";
    std::exit (2);
}
} // namespace

int main (int argc, char** argv)
{
    std::string project, apiKey;
    FakeAccount::User user;
    std::vector<Preset> presets;

    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const auto need = [&] (int n) {
            if (i + n >= argc)
                usage (a + " needs " + std::to_string (n) + " values");
        };
        if (a == "--project")
        {
            need (1);
            project = argv[++i];
        }
        else if (a == "--api-key")
        {
            need (1);
            apiKey = argv[++i];
        }
        else if (a == "--user")
        {
            need (3);
            user.userId = argv[++i];
            user.userName = argv[++i];
            user.firebaseRefreshToken = argv[++i];
        }
        else if (a == "--preset")
        {
            need (4);
            Preset p;
            p.id = argv[++i];
            p.name = argv[++i];
            p.documentFile = argv[++i];
            p.coverFile = argv[++i];
            presets.push_back (p);
        }
        else
            usage ("unknown argument " + a);
    }
    if (project.empty() || apiKey.empty() || user.userId.empty())
        usage ("--project, --api-key and --user are required");

    // The signals that end the server are taken by sigwait below, in every thread.
    sigset_t stopSignals;
    sigemptyset (&stopSignals);
    sigaddset (&stopSignals, SIGINT);
    sigaddset (&stopSignals, SIGTERM);
    pthread_sigmask (SIG_BLOCK, &stopSignals, nullptr);

    try
    {
        FakeCloud cloud;
        FakeFirebase firebase (cloud, project, apiKey);
        FakeAccount account (cloud, firebase);
        FakeCommunity community (cloud);

        account.addUser (user);
        // The sign-in page hands the browser back with the user's Firebase refresh token.
        account.setPageResult ("refresh_token", user.firebaseRefreshToken);

        std::vector<std::string> items;
        for (std::size_t i = 0; i < presets.size(); ++i)
        {
            const auto& p = presets[i];
            const std::string imagePath = "/images/" + p.id + ".png";
            community.setImage (imagePath, readFile (p.coverFile), "image/png");
            community.setPreset (p.id, readFile (p.documentFile));
            items.push_back (itemJson (p, (int) i, cloud.baseUrl() + imagePath));
        }
        community.setFeatured (items);
        community.setNew (items);
        community.setSearch (items);

        for (const char* path : { "/mixpanel/track", "/mixpanel/engage" })
            cloud.setReply ("POST", path, FakeReply::text (200, "1"));
        cloud.setHandler ("GET", "/__e2e/requests",
                          [&cloud] (const RecordedRequest&) { return FakeReply::json (200, requestLog (cloud)); });

        std::cout << "token " << account.issueServiceToken (user.userId, 4102444800) << "\n"
                  << "port " << cloud.port() << std::endl;

        int signal = 0;
        sigwait (&stopSignals, &signal);
        cloud.clearReplies();
    }
    catch (const std::exception& e)
    {
        std::cerr << "fake_cloud_server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
