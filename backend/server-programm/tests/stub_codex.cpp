// A stand-in for the codex command-line program in the tests. Leading arguments
// "--ordner DIR" name a folder: argv, environment, working folder and standard input are
// recorded there, and DIR/skript.txt is played line by line:
//   @exit N       exit code at the end
//   @stderr TEXT  a line on standard error
//   @schlafen MS  a pause
//   @ungueltig    a line that is not UTF-8
//   @pid          writes the process id to DIR/pid.txt
//   @enkel        leaves a helper process behind that holds the output pipes
//   anything else is printed to standard output as a line.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
    std::string ordner;
    if (argc > 2 && std::string(argv[1]) == "--ordner")
        ordner = argv[2];
    if (ordner.empty())
        return 99;

    std::string eingabe((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    {
        std::ofstream a(ordner + "/argv.txt");
        for (int i = 0; i < argc; ++i)
            a << argv[i] << '\n';
        std::ofstream u(ordner + "/env.txt");
        for (char** e = environ; *e; ++e)
            u << *e << '\n';
        std::ofstream s(ordner + "/stdin.txt");
        s << eingabe;
        char pfad[4096];
        std::ofstream c(ordner + "/cwd.txt");
        if (getcwd(pfad, sizeof pfad))
            c << pfad;
    }

    int code = 0;
    std::ifstream skript(ordner + "/skript.txt");
    std::string zeile;
    while (std::getline(skript, zeile)) {
        if (zeile.rfind("@exit ", 0) == 0) {
            code = std::stoi(zeile.substr(6));
        } else if (zeile.rfind("@stderr ", 0) == 0) {
            std::cerr << zeile.substr(8) << std::endl;
        } else if (zeile.rfind("@schlafen ", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(zeile.substr(10))));
        } else if (zeile == "@ungueltig") {
            std::cout
                << "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"\xff\xfe\"}}"
                << std::endl;
        } else if (zeile == "@enkel") {
            // A helper that outlives the program and keeps its output pipes open.
            if (fork() == 0) {
                std::this_thread::sleep_for(std::chrono::seconds(30));
                _exit(0);
            }
        } else if (zeile == "@pid") {
            std::ofstream(ordner + "/pid.txt") << getpid();
        } else {
            std::cout << zeile << std::endl;
        }
    }
    return code;
}
