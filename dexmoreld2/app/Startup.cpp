// Model selection, command line, web server and MTU set-up.
#include "app/Startup.h"

#include "app/Version.h"
#include "log/Log.h"
#include "platform/Command.h"
#include "platform/Files.h"
#include "platform/Root.h"

#include <cstdio>
#include <cstring>

namespace startup {

namespace {

// One row of the table that --model is looked up in; `code` ends up in Options::modelCode.
struct ModelName {
    const char* name;
    int code;
    const char* message; // nullptr: nothing is printed for this model
};

const ModelName kModelNames[] = {
    {"Vorkan7", 'P', "model : Vorkan7"},
    {"Vorkan7-ZOOM", 'Q', nullptr},
    {"Vorkan7-DUAL-GEV", 'R', "model : Vorkan7-DUAL-GEV"},
    {"Vorkan7-DUAL-ONVIF", 'S', "model : Vorkan7-DUAL-ONVIF"},
    {"Vorkan7-JQ-GEV", 'U', "model : Vorkan7-JQ-GEV"},
    {"Vorkan7-JQ-ONVIF", 'V', "model : Vorkan7-JQ-ONVIF"},
};

// The whole name must match, case included, so "Vorkan7" does not catch "Vorkan7-ZOOM" and the
// order of the rows does not matter. Null tells the caller to leave the argument unconsumed.
const ModelName* findModelName(const char* name)
{
    for (const ModelName& model : kModelNames) {
        if (std::strcmp(model.name, name) == 0)
            return &model;
    }
    return nullptr;
}

void printUsage()
{
    dlog::print("dexmoreld2 usage:");
    dlog::print("%s", "");
    dlog::print("    -h --help             this help");
    dlog::print("    -v --version          print version information");
    dlog::print("       --hdmi             Enable 4K HDMI output mode");
    dlog::print("    -m --model            Specify device model");
}

constexpr const char* kNginxConfPath = "/etc/nginx/nginx.conf";

} // namespace

// nginx passes / to a FastCGI server on port 8001 and /onvif/ to one on port 8000, while /datas/
// is served from disk. loadWebServer() writes this text only where no configuration exists, so an
// edit here does not reach a camera that already has one. The extern declaration in the header
// gives the constant external linkage, which a const array would otherwise lack.
const char kNginxTemplate[] =
    "user nginx;\n"
    "worker_processes auto;\n"
    "error_log /dev/null;\n"
    "pid /run/nginx.pid;\n"
    "\n"
    "# Load dynamic modules. See /usr/share/doc/nginx/README.dynamic.\n"
    "include /usr/share/nginx/modules/*.conf;\n"
    "\n"
    "events {\n"
    "    worker_connections 1024;\n"
    "}\n"
    "\n"
    "http {\n"
    "    log_format  main  '$remote_addr - $remote_user [$time_local] \"$request\" '\n"
    "                      '$status $body_bytes_sent \"$http_referer\" '\n"
    "                      '\"$http_user_agent\" \"$http_x_forwarded_for\"';\n"
    "\n"
    "    access_log  /dev/null;\n"
    "\n"
    "    sendfile            on;\n"
    "    tcp_nopush          on;\n"
    "    tcp_nodelay         on;\n"
    "    keepalive_timeout   65;\n"
    "    types_hash_max_size 2048;\n"
    "\n"
    "    include             /etc/nginx/mime.types;\n"
    "    default_type        application/octet-stream;\n"
    "\n"
    "    include /etc/nginx/conf.d/*.conf;\n"
    "\n"
    "    server {\n"
    "        listen       80 default_server;\n"
    "        #listen       [::]:80 default_server;\n"
    "        server_name  _;\n"
    "        root         /webSvr/web;\n"
    "\n"
    "        # Load configuration files for the default server block.\n"
    "        include /etc/nginx/default.d/*.conf;\n"
    "\n"
    "\n"
    "        location / {\n"
    "            #index index.html lumo.html;\n"
    "            fastcgi_pass 127.0.0.1:8001;\n"
    "            include fastcgi_params;\n"
    "        }\n"
    "\n"
    "        location /datas/ {\n"
    "            root /root/datas/;\n"
    "            index index.html lumo.html;\n"
    "        }\n"
    "\n"
    "        location /onvif/ {\n"
    "            fastcgi_pass 127.0.0.1:8000;\n"
    "            include fastcgi_params;\n"
    "        }\n"
    "\n"
    "        error_page 404 /404.html;\n"
    "            location = /40x.html {\n"
    "        }\n"
    "\n"
    "        error_page 500 502 503 504 /50x.html;\n"
    "            location = /50x.html {\n"
    "        }\n"
    "    }\n"
    "}\n";

// sizeof counts the closing NUL, which is not written to the file, hence the minus one here and in
// loadWebServer(). Any edit of the template has to adjust this number.
static_assert(sizeof(kNginxTemplate) - 1 == 1576, "the web server template is 1576 bytes");

// Both fields are overwritten whatever they hold, so a --model choice lasts only if this runs
// before parseCommandLine().
void readModelFromMac(Options& options)
{
    uint8_t mac[platform::kMacAddressSize] = {};
    if (platform::readMacAddressFile("/sys/class/net/eth0/address", mac) != 0)
        return;
    // The second octet is the code itself: 0x52 is 'R'.
    options.modelCode = mac[1];
    // Only the upper half of the third octet counts: 0x3A gives 0x30. The result lies between 0
    // and 0xF0, so it cannot be mistaken for the unset -1.
    options.variant = mac[2] & 0xF0;
}

int parseCommandLine(int argc, char** argv, Options& options)
{
    // Options take effect as they are met: "--hdmi --version" sets hdmi before it returns, while
    // in "--version --hdmi" the second is not reached. Unknown arguments are passed over silently.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            printUsage();
            return 0;
        }
        if (std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--version") == 0) {
            dlog::print("dexmoreld version %s, build date %s\n", kFirmwareVersion,
                        kFirmwareBuildDate);
            return 0;
        }
        if (std::strcmp(arg, "--hdmi") == 0) {
            options.hdmi = 1;
        } else if (std::strcmp(arg, "--set-mac-address") == 0) {
            return 0;
        } else if ((std::strcmp(arg, "-m") == 0 || std::strcmp(arg, "--model") == 0) &&
                   i + 1 < argc) {
            // A name that is no model is left to be read as an argument of its own.
            if (const ModelName* model = findModelName(argv[i + 1])) {
                options.modelCode = model->code;
                // A null message must not reach the %s.
                if (model->message != nullptr)
                    dlog::print("%s", model->message);
                // Steps over the name just used: in "-m Vorkan7 --hdmi" the next argument read is
                // --hdmi.
                ++i;
            }
        }
    }
    // Distinct from the exit status 0 of the options that end the program.
    return -1;
}

void loadWebServer()
{
    const std::string confPath = platform::rootPath(kNginxConfPath);
    // An existing file is left alone, whatever it contains. A failed write is only logged, and
    // nginx is still started or reloaded below.
    if (!platform::fileExists(confPath)) {
        if (platform::writeFileAtomically(confPath, kNginxTemplate, sizeof(kNginxTemplate) - 1) != 0)
            dlog::print("cannot write %s", kNginxConfPath);
    }

    platform::CommandPipe pidof;
    char line[512] = {};
    // pidof prints process numbers only when it finds some, so a non-empty first line means that
    // nginx runs. The && chain keeps `line` from being judged when the pipe did not open or gave
    // nothing.
    const bool running = pidof.open("/bin/pidof nginx") && pidof.readLine(line, sizeof(line)) &&
                         line[0] != '\0' && line[0] != '\n';
    pidof.close();

    platform::CommandPipe server;
    bool started;
    if (running) {
        dlog::print("\tbrisel] reload nginx");
        // A reload makes the running master process read its configuration again, so there is no
        // need to stop it first.
        started = server.open("/usr/sbin/nginx -s reload");
    } else {
        dlog::print("\tbrisel] start nginx");
        started = server.open("/usr/sbin/nginx");
        if (!started)
            return;
    }
    if (started) {
        char answer[512] = {};
        // Success is judged by silence: a non-empty first line of output counts as an error, and
        // the exit status is not looked at.
        const bool complained = server.readLine(answer, sizeof(answer)) && answer[0] != '\0' &&
                                answer[0] != '\n';
        server.close();
        dlog::print(complained ? "[Error] Failed to load web server" : "NGINX is started");
    }
    // nginx already running suggests that systemd started it. Renaming the link takes it out of
    // multi-user.target, so at later boots systemd does not start nginx through it and the branch
    // above does.
    if (running)
        platform::runCommand("/bin/mv /usr/lib/systemd/system/multi-user.target.wants/nginx.service "
                             "/usr/lib/systemd/system/multi-user.target.wants/nginx.service.bak");
}

void setMtu(int target)
{
    dlog::print("try to set MTU to %d\n", target);
    // Lives until the function returns, so it spans both ifconfig commands.
    const platform::AnnouncedCommands announced;
    platform::runCommand("/sbin/ifconfig eth0 up");
    platform::runCommand("/sbin/ifconfig eth0 mtu " + std::to_string(target));
    // The results of the commands are not looked at; reading the value back shows whether the
    // interface accepted the target.
    const int mtu = platform::readNumberFile("/sys/class/net/eth0/mtu", 1500);
    dlog::print("currunt MTU size = %d [target = %d]\n", mtu, target);
}

} // namespace startup
