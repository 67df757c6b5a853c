// The device-protocol adapters end to end, in the relay tests' namespace
// (relay_netns_fixture.h): a CODESYS client and an S-Bus client on the PC
// side, scripted devices behind the Keystead test server's relay side.
#include "relay_netns_fixture.h"

namespace {

using namespace relaytest;

constexpr uint16_t CODESYS_PORT = 9217, SBUS_PORT = 9050;
const char* const CODESYS_LAN = "10.127.128.142";
const char* const SBUS_LAN = "10.127.128.143";

class AdaptersNetns : public RelayNetns {
 protected:
    Scenario adapter_site() {
        Scenario sc = site();
        RelayRecordSpec cs;
        cs.key = 5;
        cs.id = 0x1005;
        cs.given = addr("192.168.1.20");
        cs.lan = addr(CODESYS_LAN);
        cs.ranges = {{1217, 1217}};
        cs.sub = 1;
        RelayRecordSpec sb = cs;
        sb.key = 6;
        sb.id = 0x1006;
        sb.udp = true;
        sb.given = addr("192.168.1.21");
        sb.lan = addr(SBUS_LAN);
        sb.ranges = {{5050, 5050}};
        sb.sub = 2;
        sc.site.records.push_back(relay_list_record(cs));
        sc.site.records.push_back(relay_list_record(sb));
        sc.site.endpoints.push_back({cs.given, 1217, CODESYS_PORT, false, 1});
        sc.site.endpoints.push_back({sb.given, 5050, SBUS_PORT, true});
        return sc;
    }

    Program& device(const std::string& script) {
        devices_.push_back(std::make_unique<Program>(std::vector<std::string>{"/usr/bin/python3", "-c", script}));
        EXPECT_NE(devices_.back()->wait("device up", 10s), "");
        return *devices_.back();
    }
};

// The device acknowledges the client's frame itself, then answers 300 ms
// later; the client must see the local acknowledgement at once, never the
// device's own, and then the answer.
TEST_F(AdaptersNetns, CodesysFramesAreAcknowledgedLocallyAndTheDevicesAckIsSwallowed) {
    Server& srv = serve(adapter_site());
    Program& dev = device(
        "import socket,time\ns=socket.socket()\ns.setsockopt(1,2,1)\ns.bind(('127.0.0.1'," +
        std::to_string(CODESYS_PORT) +
        "))\ns.listen(5)\nprint('device up',flush=True)\nc,_=s.accept()\nd=b''\n"
        "while len(d)<6: d+=c.recv(4096)\nn=d[2]|d[3]<<8\nwhile len(d)<6+n: d+=c.recv(4096)\n"
        "print('device got',d[:6].hex(),len(d),flush=True)\nc.sendall(b'\\x55\\x55\\x0a\\x00'+d[4:6])\n"
        "time.sleep(0.3)\nc.sendall(b'\\xaa\\xaa\\x04\\x00\\x01\\x00resp')\ntime.sleep(600)\n");
    Program& p = host(srv);
    live(p);
    // Id 0x12FF: the client's telnet stream doubles the 0xFF.
    std::string r = capture(
        "python3 -c \"import socket,time\nc=socket.create_connection(('" + std::string(CODESYS_LAN) +
        "',1217),30)\nc.sendall(b'\\xaa\\xaa\\x80\\x00\\xff\\xff\\x12'+b'\\x11'*128)\nt0=time.time()\nd=b''\n"
        "c.settimeout(30)\nwhile len(d)<17:\n  x=c.recv(4096)\n  if not x: break\n  if not d: print('FIRST',x.hex())\n"
        "  d+=x\nprint('ALL',d.hex())\"");
    EXPECT_NE(r.find("FIRST 55550a00ffff12"), std::string::npos) << r << p.output();
    EXPECT_NE(r.find("ALL 55550a00ffff12aaaa04000100" "72657370\n"), std::string::npos) << r;
    EXPECT_NE(dev.wait("device got aaaa8000ff12 134", 30s), "") << dev.output();
}

// A write telegram is acknowledged from the device's LAN address after the
// device's turn-around, with the CRC that binascii.crc_hqx gives; a read
// telegram gets the device's own answer only.
TEST_F(AdaptersNetns, SbusWritesAreAcknowledgedLocallyAndReadsReachTheDevice) {
    Server& srv = serve(adapter_site());
    device("import socket\ns=socket.socket(2,2)\ns.bind(('127.0.0.1'," + std::to_string(SBUS_PORT) +
           "))\nprint('device up',flush=True)\nwhile True:\n d,a=s.recvfrom(65535)\n"
           " print('device cmd',d[10],flush=True)\n if d[10]==6: s.sendto(b'R'*20,a)\n");
    Program& p = host(srv);
    live(p);
    std::string r = capture(
        "python3 -c \"import socket,time,binascii\ns=socket.socket(2,2)\ns.settimeout(30)\n"
        "def tg(cmd): return (20).to_bytes(4,'big')+bytes([0,1,0x12,0x34,0,1,cmd])+bytes(9)\n"
        "t0=time.time()\ns.sendto(tg(13),('" + std::string(SBUS_LAN) + "',5050))\nd,a=s.recvfrom(100)\n"
        "dt=(time.time()-t0)*1000\nok=len(d)==13 and d[:11]==bytes([0,0,0,13,0,0,0x12,0x34,2,0,0]) and "
        "int.from_bytes(d[11:],'big')==binascii.crc_hqx(d[:11],0)\nprint('ACK',ok,a[0],a[1],dt>=6.9)\n"
        "s.sendto(tg(6),('" + std::string(SBUS_LAN) + "',5050))\nd,a=s.recvfrom(100)\nprint('READ',len(d))\"");
    EXPECT_NE(r.find("ACK True 10.127.128.143 5050 True"), std::string::npos) << r << p.output();
    EXPECT_NE(r.find("READ 20"), std::string::npos) << r;
}

}  // namespace
