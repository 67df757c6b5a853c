// TCP timers: the fast tick turns pending delayed ACKs into ACKs; the slow
// tick (every 500 ms) runs retransmission, persist, connection-establishment
// and 2MSL timers.
#include "relay/stack/stack_impl.h"

namespace {
int range_set(int value, int lo, int hi) { return value < lo ? lo : value > hi ? hi : value; }

// Handles the expiry of one timer; nullptr when the connection is gone.
stack_tcpcb* tcp_timer_expired(stack_tcpcb* tp, int timer) {
    switch (timer) {
    case TCPT_2MSL:
        if (tp->state != TCPS_TIME_WAIT && tp->idle <= TCPTV_MAXIDLE) {
            tp->timer[TCPT_2MSL] = TCPTV_KEEP_INIT;
            return tp;
        }
        return stack_tcp_close(tp);
    case TCPT_REXMT: {
        if (++tp->rxtshift > TCP_MAXRXTSHIFT) {
            // Perhaps a path that cannot carry our segments: try smaller
            // ones before giving up.
            tp->maxseg >>= 1;
            if (tp->maxseg < 32) return stack_tcp_drop(tp);
            tp->rxtshift = 6;
        }
        g_stack->stats.tcp_retransmits++;
        int rexmt = tcp_rexmtval(tp) * tcp_backoff_at(tp->rxtshift);
        tp->rxtcur = range_set(rexmt, tp->rttmin, TCPTV_REXMTMAX);
        tp->timer[TCPT_REXMT] = tp->rxtcur;
        if (tp->rxtshift > TCP_MAXRXTSHIFT / 4) {
            tp->rttvar += tp->srtt >> 3;
            tp->srtt = 0;
        }
        tp->snd_nxt = tp->snd_una;
        tp->rtt = 0;
        uint32_t win = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->maxseg;
        if (win < 2) win = 2;
        tp->snd_cwnd = tp->maxseg;
        tp->snd_ssthresh = win * tp->maxseg;
        tp->dupacks = 0;
        stack_tcp_output(tp);
        return tp;
    }
    case TCPT_PERSIST:
        stack_tcp_setpersist(tp);
        tp->force = 1;
        stack_tcp_output(tp);
        tp->force = 0;
        return tp;
    case TCPT_KEEP:
        if (tp->state < TCPS_ESTABLISHED) return stack_tcp_drop(tp);
        // Keep-alive probes are never sent; the timer only runs on.
        tp->timer[TCPT_KEEP] = TCPTV_KEEP_IDLE;
        return tp;
    }
    return tp;
}
}  // namespace

void stack_tcp_fast_tick() {
    for (stack_sock* so = g_stack->tcp_head; so; so = so->next) {
        stack_tcpcb* tp = so->tcb;
        if (tp && (tp->flags & TF_DELACK)) {
            tp->flags &= ~TF_DELACK;
            tp->flags |= TF_ACKNOW;
            stack_tcp_output(tp);
        }
    }
}

void stack_tcp_slow_tick() {
    stack_instance* s = g_stack;
    for (stack_sock* so = s->tcp_head; so;) {
        stack_sock* next = so->next;
        stack_tcpcb* tp = so->tcb;
        if (tp) {
            for (int i = 0; i < TCPT_NTIMERS && tp; i++) {
                if (tp->timer[i] && --tp->timer[i] == 0) tp = tcp_timer_expired(tp, i);
            }
            if (tp) {
                tp->idle++;
                if (tp->rtt) tp->rtt++;
            }
        }
        so = next;
    }
    s->tcp_iss += TCP_ISSINCR;
}
