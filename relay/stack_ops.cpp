// The real stack glue behind the datapath's table of operations.
#include "relay/zez_state.h"

namespace {

int glue_listen(const stack_addr& src, const stack_addr& guest) { return relay_listen(src, guest); }

}  // namespace

const relay_stack_ops relay_stack_glue = {
    syn_verdict, syn_dequeue,     stack_send_ip, relay_dequeue_datagram,
    glue_listen, stack_is_alias,  stack_add_alias,    stack_del_alias,    relay_set_consumer, relay_register,
    syn_set_redirect,
};
