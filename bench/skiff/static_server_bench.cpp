// Serves one folder with the static-file handler on 127.0.0.1, one thread, for
// load tests against other web servers (see static_vs_nginx.sh).
//
//   static_server_bench <folder> <port> [--no-gzip]
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "server_core/server.hpp"
#include "skiff/static_file_handler.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <folder> <port> [--no-gzip]\n";
    return 2;
  }
  skiff::StaticOptions options;
  if (argc > 3 && std::strcmp(argv[3], "--no-gzip") == 0) options.gzip = false;
  std::string folder = std::filesystem::absolute(argv[1]).lexically_normal().string();

  boost::asio::io_context io{1};
  skiff::StaticFileHandler files(folder, options);
  http::Server server(io, {&files});
  server.bind_tcp("127.0.0.1", std::stoi(argv[2]));
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.close();
    io.stop();
  });
  std::cout << "serving " << folder << " on " << server.addresses().front().text << std::endl;
  server.listen();
  return 0;
}
