/*
 * The Linux rendezvous of docs/protocol.md (the directory, the probe, a
 * server, a client, what a crashed peer leaves) as processes sharing one
 * directory: NS servers of one instance each, NC clients, and a killer that
 * may end any one process between any two of its steps.
 *
 * Names are small ids: instance i is server i's, of pid i, so a place is a
 * set of instances (a bit each) and taken/<pid>/ is taken/<i>/.  Each
 * statement is one OS call, as atomic as the call: a rename, a bind, a
 * connect, a mkdir or an rmdir is one step; a listing is not (an entry that
 * is there from the listing's start to its visit is seen; one that came
 * meanwhile may be seen or not; one that left is not seen, which for a
 * connect or a probe is the same as meeting ENOENT).  Time is left out: a
 * waiter has no 20 s limit and sleeps for no set time, so a wait that could
 * last for ever shows as a cycle.
 *
 * Variants (-D): QUEUE=2 a listener that queues two (a backlog of one);
 * SHUT_FIRST the server shuts before it marks taken; VANISH_FAILS a place
 * gone under a listing fails the look with open's ENOENT.
 */

#ifndef NS
#define NS 2
#endif
#ifndef NC
#define NC 2
#endif
#ifndef CRASHES
#define CRASHES 1
#endif
#ifndef ATTEMPTS
#define ATTEMPTS 2
#endif
/* Backlog 0: Linux queues exactly one connection. */
#ifndef QUEUE
#define QUEUE 1
#endif
#define WALKS 3

#define BIT(i) (1 << (i))
#define HAS(set, i) (((set) & BIT(i)) != 0)
#define NOBODY 255

/* A listener's life. */
#define UNMADE 0
#define BOUND 1
#define LISTENING 2
#define SHUT 3
#define CLOSED 4

/* Outcomes of a look. */
#define NONE 0
#define BUSY 1
#define FREE 2
#define MINE 3
#define FAILED 4

/* The places, as sets of instances: the file setup/T, the top's L, the
   file taken/<i>/B and the place taken/<i>/ itself.  setup/, taken/ and
   waiting/ are there from the start (nobody removes them). */
byte inSetup, atTop, inTaken, takenPlace;
byte listener[NS];     /* each instance's listening socket */
byte queued[NS];       /* connections queued on it, not yet accepted */
byte connects[NS];     /* clients whose connect to it ever succeeded */
bool bell[NC];         /* waiting/W of a client */
bool bellOpen[NC];     /* its socket, open while the client lives and waits */
bool linkOnly;         /* a file system that refuses RENAME_NOREPLACE */
#ifndef FAILURES
#define FAILURES 1
#endif
byte failuresLeft = FAILURES; /* one accept4 (EMFILE) or mkdir (ENOSPC) may fail */
bool dead[NS + NC];    /* killed: servers 0..NS-1, then the clients */
bool finished[NS + NC];

/* Ghosts, for the properties only. */
byte published;        /* instances visible, of a live server, not closed */
byte publishedThroughout[NC]; /* of those, the ones there since the client's call began */
byte foundBusy[NC];    /* instances the client found busy in its last attempt */
bool served[NS];       /* the instance's queued client was accepted, or its server died */
bool inWait[NC];       /* the client is in its busy wait */

/* ---- the calls ---------------------------------------------------------- */

/* Whether a listing visits file i of a place, given the place at the
   listing's start; merged with the call on the entry that follows, since an
   entry that leaves in between meets ENOENT, as if it had not been seen. */
inline listed(place, start, i, seen) {
    if
    :: HAS(place, i) && HAS(start, i) -> seen = true
    :: HAS(place, i) && !HAS(start, i) -> seen = true
    :: HAS(place, i) && !HAS(start, i) -> seen = false
    :: else -> seen = false
    fi
}

/* The probe (a datagram connect) of a listed file: a live stream socket
   refuses the type (BUSY), a dead one the connection; then, a second call,
   the dead file goes (NONE). */
inline probe(place, i, result) {
    if
    :: !HAS(place, i) -> result = NONE
    :: HAS(place, i) && listener[i] == CLOSED -> result = FAILED
    :: HAS(place, i) && listener[i] != CLOSED -> result = BUSY
    fi
}

inline unlinkDead(place, i, result) {
    if
    :: result == FAILED -> atomic { place = place & ~BIT(i); result = NONE }
    :: else -> skip
    fi
}

/* A move that never replaces: renameat2 in one step, or link then unlink. */
inline move(from, to, placeThere, i, result) {
    atomic {
        if
        :: !HAS(from, i) || !(placeThere) -> result = NONE /* ENOENT */
        :: HAS(from, i) && (placeThere) && HAS(to, i) -> result = BUSY /* EEXIST */
        :: HAS(from, i) && (placeThere) && !HAS(to, i) ->
            to = to | BIT(i);
            if
            :: !linkOnly -> from = from & ~BIT(i)
            :: else -> skip
            fi;
            result = FREE
        fi
    }
    if
    :: result == FREE && linkOnly -> from = from & ~BIT(i)
    :: else -> skip
    fi
}

/* Moves L<i> to taken/<i>/B<i>; on ENOENT makes taken/<i>/ and moves once
   more, unless the place was there already (the file had gone). */
inline markTaken(i, result) {
    move(atTop, inTaken, HAS(takenPlace, i), i, result);
    if
    :: result == NONE ->
        atomic {
            if
            :: HAS(takenPlace, i) -> result = BUSY /* EEXIST */
            :: !HAS(takenPlace, i) -> takenPlace = takenPlace | BIT(i); result = FREE
            :: !HAS(takenPlace, i) && failuresLeft > 0 -> failuresLeft--; result = FAILED /* ENOSPC */
            fi
        }
        if
        :: result == FREE -> move(atTop, inTaken, HAS(takenPlace, i), i, result)
        :: else -> skip
        fi
    :: else -> skip
    fi;
    result = NONE
}

/* rmdir: only an empty place goes. */
inline removePlace(i) {
    atomic {
        if
        :: HAS(takenPlace, i) && !HAS(inTaken, i) -> takenPlace = takenPlace & ~BIT(i)
        :: else -> skip
        fi
    }
}

/* ---- the server --------------------------------------------------------- */

#define S_MOVE_UP 1       /* move setup/T to the top's L: now visible */
#define S_UNLINK_SETUP 2  /* the unlink after a link */
#define S_RING 3          /* ring the doorbells; dead ones go */
#define S_TIDY_TOP 4      /* probe the top's L<k> of another pid; the dead one goes */
#define S_TIDY_SETUP 5
#define S_TIDY_TAKEN 6    /* list taken/<k>/ of another pid, probe its B<k> */
#define S_RMDIR 7
#define S_POLL 8
#define S_MARK 9          /* move L to taken/<me>/ */
#define S_MKDIR 10
#define S_MARK_AGAIN 11
#define S_MARK_UNLINK 12  /* the unlink after a link */
#define S_SHUT 13
#define S_ACCEPT 14
#define S_CLOSE 15
#define S_DONE 16

/* Probes file k of a place in a tidy, the dead one's unlink with it: a
   tidy's probe races nobody whose outcome it changes, as a dead socket
   stays dead and only its own instance's movers move it. */
inline tidyFile(place) {
    listed(place, start, k, seen);
    probe(place, k, outcome);
    if
    :: seen && outcome == FAILED -> place = place & ~BIT(k)
    :: else -> skip
    fi;
    seen = false;
    outcome = NONE
}

/* The next file of another pid (all with own) in the tidy's order: the
   top, setup/, then each taken/<pid>/; then what follows the tidy. */
inline nextTidy() {
    do
    :: k < NS - 1 -> k++; if :: k != me || own -> break :: else -> skip fi
    :: k >= NS - 1 ->
        if
        :: pc == S_TIDY_TOP -> pc = S_TIDY_SETUP; start = inSetup
        :: pc == S_TIDY_SETUP -> pc = S_TIDY_TAKEN; start = takenPlace
        :: pc == S_TIDY_TAKEN || pc == S_RMDIR ->
            /* Every file of a dead process is removed once a live process
               looks: none that lay in its place throughout the tidy is left. */
            assert((atTop & deadAtTop) == 0 && (inSetup & deadInSetup) == 0 &&
                   (inTaken & deadInTaken) == 0);
            deadAtTop = 0; deadInSetup = 0; deadInTaken = 0; deadOnes = 0;
            pc = afterTidy;
            break
        fi;
        k = 0;
        if :: k != me || own -> break :: else -> skip fi
    od;
    if
    :: pc == S_RMDIR -> pc = S_TIDY_TAKEN
    :: else -> skip
    fi
}

inline beginTidy() {
    start = atTop;
    k = 0;
    pc = S_TIDY_TOP;
    if
    :: !(k != me || own) -> nextTidy()
    :: else -> skip
    fi
}

/* Marks the instance taken: whoever moves it and meets ENOENT makes the
   place, and stops if it was there already. */
inline markStep() {
    if
    :: HAS(atTop, me) && HAS(takenPlace, me) && !HAS(inTaken, me) ->
        inTaken = inTaken | BIT(me);
        if
        :: !linkOnly -> atTop = atTop & ~BIT(me); pc = afterMark
        :: else -> pc = S_MARK_UNLINK
        fi
    :: HAS(atTop, me) && HAS(takenPlace, me) && HAS(inTaken, me) -> pc = afterMark
    :: !(HAS(atTop, me) && HAS(takenPlace, me)) && pc == S_MARK -> pc = S_MKDIR
    :: !(HAS(atTop, me) && HAS(takenPlace, me)) && pc == S_MARK_AGAIN -> pc = afterMark
    fi
}

proctype Server(byte me) {
    byte pc, k, start, outcome, afterTidy, afterMark;
    byte deadOnes, deadAtTop, deadInSetup, deadInTaken;
    bool seen, own;
    {
        /* KalDtlCreate: bind and listen in one step, as nobody connects to a
           file in setup/ */
        atomic {
            inSetup = inSetup | BIT(me);
            listener[me] = LISTENING;
            pc = S_MOVE_UP
        };
        /* only a wait for a client blocks: a server may wait for ever */
end_serving:
        do
        :: atomic { pc == S_MOVE_UP ->
            atTop = atTop | BIT(me);
            published = published | BIT(me);
            if
            :: !linkOnly -> inSetup = inSetup & ~BIT(me); pc = S_RING
            :: else -> pc = S_UNLINK_SETUP
            fi }
        :: atomic { pc == S_UNLINK_SETUP -> inSetup = inSetup & ~BIT(me); pc = S_RING }
        :: atomic { pc == S_RING ->
            k = 0;
            do
            :: k < NC && bell[k] && !bellOpen[k] -> bell[k] = false; k++ /* ECONNREFUSED: unlink */
            :: k < NC && !(bell[k] && !bellOpen[k]) -> k++
            :: else -> break
            od;
            afterTidy = S_POLL;
            own = false;
            deadOnes = 0;
            for (k : 0 .. NS - 1) {
                if
                :: k != me && listener[k] == CLOSED -> deadOnes = deadOnes | BIT(k)
                :: else -> skip
                fi
            }
            deadAtTop = atTop & deadOnes;
            deadInSetup = inSetup & deadOnes;
            deadInTaken = inTaken & deadOnes;
            beginTidy() }
        :: atomic { pc == S_TIDY_TOP -> tidyFile(atTop); nextTidy() }
        :: atomic { pc == S_TIDY_SETUP -> tidyFile(inSetup); nextTidy() }
        :: atomic { pc == S_TIDY_TAKEN ->
            listed(takenPlace, start, k, seen);
            if
            :: seen -> tidyFile(inTaken); pc = S_RMDIR
            :: else -> nextTidy()
            fi;
            seen = false }
        :: atomic { pc == S_RMDIR -> removePlace(k); nextTidy() }

        /* KalDtlWaitForConnect, retried once after a failure */
        :: atomic { pc == S_POLL && queued[me] > 0 -> /* poll */
#ifdef SHUT_FIRST
            pc = S_SHUT; afterMark = S_ACCEPT
#else
            pc = S_MARK; afterMark = S_SHUT
#endif
            }
        :: atomic { pc == S_MARK || pc == S_MARK_AGAIN -> markStep() }
        :: atomic { pc == S_MKDIR ->
            if
            :: HAS(takenPlace, me) -> pc = afterMark /* EEXIST: the file had gone */
            :: !HAS(takenPlace, me) -> takenPlace = takenPlace | BIT(me); pc = S_MARK_AGAIN
            :: !HAS(takenPlace, me) && failuresLeft > 0 -> failuresLeft--; pc = afterMark /* ENOSPC */
            fi }
        :: atomic { pc == S_MARK_UNLINK -> atTop = atTop & ~BIT(me); pc = afterMark }
        :: atomic { pc == S_SHUT ->
            listener[me] = SHUT;
#ifdef SHUT_FIRST
            pc = S_MARK; afterMark = S_ACCEPT
#else
            pc = S_ACCEPT
#endif
            }
        :: atomic { pc == S_ACCEPT ->
            if
            :: failuresLeft > 0 -> failuresLeft--; pc = S_POLL /* EMFILE; the host waits again */
            :: true -> queued[me]--; served[me] = true; pc = S_CLOSE
            fi }
        /* KalDtlClose: unlink where the file should be, else the other; the
           sockets close with it, as a file gone shows nobody their state. */
        :: atomic { pc == S_CLOSE ->
            if
            :: HAS(inTaken, me) -> inTaken = inTaken & ~BIT(me)
            :: else -> atTop = atTop & ~BIT(me)
            fi;
            listener[me] = CLOSED;
            published = published & ~BIT(me);
            k = 0;
            do
            :: k < NC -> publishedThroughout[k] = publishedThroughout[k] & ~BIT(me); k++
            :: else -> k = 0; break
            od;
            finished[me] = true;
            break }
        od
    } unless { dead[me] }
}

/* ---- the client --------------------------------------------------------- */

/* A client is a machine whose every step is one call: pc names the call it
   makes next, k the entry of the listing it is at. */
#define ME (NS + me)

#define P_CONNECT 1      /* connect to the top's L<k> */
#define P_REFUSED 2      /* probe the L<k> that refused */
#define P_UNLINK_TOP 3   /* unlink the dead L<k> */
#define P_MOVE 4         /* move the busy L<k> to taken/<k>/ */
#define P_MKDIR 5        /* make taken/<k>/ */
#define P_MOVE_AGAIN 6
#define P_UNLINK_OLD 7   /* the unlink after a link */
#define P_TAKEN 8        /* list taken/<k>/ in taken/ */
#define P_OPEN 9         /* open taken/<k>/, probe its B<k> */
#define P_UNLINK_TAKEN 10
#define P_RMDIR 11
#define P_SETUP 12       /* probe setup/'s T<k> */
#define P_UNLINK_SETUP 13
#define P_BELL 14        /* bind the doorbell */
#define P_LOOK 15        /* probe the top's L<k> (a wait's look) */
#define P_UNLINK_LOOK 16
#define P_BELL_OFF 17    /* unlink the doorbell */
#define P_RETURN 18

/* The start of a walk (the listing of the top opened) and its end. */
inline beginWalk() {
    walk++;
    start = atTop;
    k = 0;
    pc = (looking -> P_LOOK : P_CONNECT)
}

inline endWalk() {
    if
    :: result == NONE && walk < WALKS -> beginWalk()
    :: result == NONE && walk >= WALKS && looking -> pc = P_BELL_OFF
    :: result == NONE && walk >= WALKS && !looking -> pc = P_RETURN
    :: result == BUSY && looking -> walk = 0; beginWalk() /* sleep, look again */
    :: result == BUSY && !looking -> pc = P_BELL
    :: result == FREE -> pc = P_BELL_OFF
    :: result == MINE -> pc = P_RETURN
    :: result == FAILED && looking -> pc = P_BELL_OFF
    :: result == FAILED && !looking -> pc = P_RETURN
    fi
}

inline beginSetup() {
    start = inSetup;
    k = 0;
    pc = P_SETUP
}

inline nextSetup() {
    k++;
    if
    :: k < NS -> pc = P_SETUP
    :: else -> endWalk()
    fi
}

inline nextTaken() {
    k++;
    if
    :: k < NS -> pc = P_TAKEN
    :: else -> beginSetup()
    fi
}

/* Past the top's entries: busy if one was; otherwise the taken files. */
inline nextTop() {
    k++;
    if
    :: k < NS -> pc = (looking -> P_LOOK : P_CONNECT)
    :: else ->
        if
        :: result == NONE -> start = takenPlace; k = 0; pc = P_TAKEN
        :: else -> endWalk()
        fi
    fi
}

/* After a move's step that succeeded: a link leaves the old name to unlink. */
inline moved() {
    if
    :: linkOnly -> pc = P_UNLINK_OLD
    :: else -> nextTop()
    fi
}

proctype Client(byte me) {
    byte pc, attempt, walk, k, start, result, outcome;
    bool seen, looking;
    {
        atomic {
            publishedThroughout[me] = published;
            attempt = 1;
            beginWalk()
        };
        do
        :: atomic { pc == P_CONNECT ->
            listed(atTop, start, k, seen);
            if
            :: !seen || !HAS(atTop, k) -> nextTop() /* ENOENT */
            :: seen && HAS(atTop, k) && listener[k] == LISTENING && queued[k] < QUEUE ->
                queued[k]++;
                connects[k]++;
                /* An instance is connected to at most one client. */
                assert(connects[k] <= 1);
                /* A client never gets a handle to an instance no live process serves. */
                assert(!dead[k]);
                result = MINE;
                endWalk()
            :: seen && HAS(atTop, k) && listener[k] == LISTENING && queued[k] >= QUEUE ->
                result = BUSY; /* EAGAIN */
                foundBusy[me] = foundBusy[me] | BIT(k);
                pc = P_MOVE
            :: seen && HAS(atTop, k) && listener[k] != LISTENING ->
                pc = P_REFUSED /* ECONNREFUSED */
            fi;
            seen = false }
        :: atomic { pc == P_REFUSED ->
            probe(atTop, k, outcome);
            if
            :: outcome == BUSY ->
                result = BUSY;
                foundBusy[me] = foundBusy[me] | BIT(k);
                pc = P_MOVE
            :: outcome == FAILED -> pc = P_UNLINK_TOP
            :: outcome == NONE -> nextTop()
            fi;
            outcome = NONE }
        :: atomic { pc == P_UNLINK_TOP || pc == P_UNLINK_LOOK ->
            atTop = atTop & ~BIT(k);
            nextTop() }
        :: atomic { pc == P_MOVE || pc == P_MOVE_AGAIN ->
            if
            :: HAS(atTop, k) && HAS(takenPlace, k) && !HAS(inTaken, k) ->
                inTaken = inTaken | BIT(k);
                if
                :: !linkOnly -> atTop = atTop & ~BIT(k)
                :: else -> skip
                fi;
                moved()
            :: HAS(atTop, k) && HAS(takenPlace, k) && HAS(inTaken, k) -> nextTop() /* EEXIST */
            :: !(HAS(atTop, k) && HAS(takenPlace, k)) && pc == P_MOVE -> pc = P_MKDIR /* ENOENT */
            :: !(HAS(atTop, k) && HAS(takenPlace, k)) && pc == P_MOVE_AGAIN -> nextTop()
            fi }
        :: atomic { pc == P_MKDIR ->
            if
            :: HAS(takenPlace, k) -> nextTop() /* EEXIST: the file had gone */
            :: !HAS(takenPlace, k) -> takenPlace = takenPlace | BIT(k); pc = P_MOVE_AGAIN
            :: !HAS(takenPlace, k) && failuresLeft > 0 -> failuresLeft--; nextTop() /* ENOSPC */
            fi }
        :: atomic { pc == P_UNLINK_OLD ->
            atTop = atTop & ~BIT(k);
            nextTop() }
        :: atomic { pc == P_TAKEN ->
            listed(takenPlace, start, k, seen);
            if
            :: seen -> pc = P_OPEN
            :: else -> nextTaken()
            fi;
            seen = false }
        :: atomic { pc == P_OPEN ->
            if
            :: !HAS(takenPlace, k) ->
#ifdef VANISH_FAILS
                result = FAILED;
                endWalk()
#else
                nextTaken() /* gone meanwhile: empty */
#endif
            :: HAS(takenPlace, k) ->
                probe(inTaken, k, outcome);
                if
                :: outcome == BUSY -> result = BUSY; endWalk()
                :: outcome == FAILED -> pc = P_UNLINK_TAKEN
                :: outcome == NONE -> pc = P_RMDIR
                fi;
                outcome = NONE
            fi }
        :: atomic { pc == P_UNLINK_TAKEN ->
            inTaken = inTaken & ~BIT(k);
            pc = P_RMDIR }
        :: atomic { pc == P_RMDIR ->
            removePlace(k);
            nextTaken() }
        :: atomic { pc == P_SETUP ->
            listed(inSetup, start, k, seen);
            probe(inSetup, k, outcome);
            if
            :: seen && outcome == BUSY -> result = BUSY; endWalk()
            :: seen && outcome == FAILED -> pc = P_UNLINK_SETUP
            :: else -> nextSetup()
            fi;
            seen = false;
            outcome = NONE }
        :: atomic { pc == P_UNLINK_SETUP ->
            inSetup = inSetup & ~BIT(k);
            nextSetup() }
        :: atomic { pc == P_BELL ->
            /* the wait: a doorbell first, then looks until one looks free */
            bell[me] = true;
            bellOpen[me] = true;
            inWait[me] = true;
            looking = true;
            walk = 0;
            result = NONE;
            beginWalk() }
        :: atomic { pc == P_LOOK ->
            listed(atTop, start, k, seen);
            probe(atTop, k, outcome);
            if
            :: seen && outcome == BUSY ->
                /* A wait never ends on a file the client has just found busy. */
                assert(!HAS(foundBusy[me], k));
                result = FREE;
                endWalk()
            :: seen && outcome == FAILED -> pc = P_UNLINK_LOOK
            :: else -> nextTop()
            fi;
            seen = false;
            outcome = NONE }
        :: atomic { pc == P_BELL_OFF ->
            bell[me] = false;
            bellOpen[me] = false;
            inWait[me] = false;
            looking = false;
            walk = 0;
            if
            :: result == FREE && attempt < ATTEMPTS ->
                attempt++;
                foundBusy[me] = 0;
                result = NONE;
                beginWalk()
            :: result == FREE && attempt >= ATTEMPTS -> result = BUSY; pc = P_RETURN /* EBUSY */
            :: result != FREE -> pc = P_RETURN
            fi }
        :: atomic { pc == P_RETURN ->
            /* A client never returns "no instance" while an instance of a live
               server exists throughout its call (a failure of open with
               ENOENT reads as no instance). */
            assert(result != NONE && result != FAILED || publishedThroughout[me] == 0);
            finished[ME] = true;
            break }
        od
    } unless { dead[ME] }
}

/* Ends one process between any two of its steps: its sockets close, its
   files stay. */
active proctype Killer() {
    byte p;
    if
    :: CRASHES > 0 ->
        select (p : 0 .. NS + NC - 1);
        atomic {
            if
            :: finished[p] -> goto spared
            :: else -> skip
            fi;
            dead[p] = true;
            if
            :: p < NS ->
                listener[p] = CLOSED;
                queued[p] = 0;
                served[p] = true;
                published = published & ~BIT(p);
                publishedThroughout[0] = publishedThroughout[0] & ~BIT(p);
                publishedThroughout[NC - 1] = publishedThroughout[NC - 1] & ~BIT(p)
            :: else ->
                bellOpen[p - NS] = false;
                inWait[p - NS] = false
            fi
        }
    :: true -> skip
    fi;
spared:
    skip
}

/* Once all have stopped, a new server's tidy (all pids, as a peer that
   reused a dead one's pid would): every file of a dead process is removed. */
init {
    byte n;
#ifdef LINK_ONLY
    linkOnly = true;
#endif
    atomic {
        n = 0;
        do
        :: n < NS -> run Server(n); n++
        :: else -> break
        od;
        n = 0;
        do
        :: n < NC -> run Client(n); n++
        :: else -> n = 0; break
        od
    }
}

/* Under weak fairness: every waiting client returns; every server's wait
   ends once a client connects, with that client unless the server died. */
ltl waiterReturns { [] (inWait[0] -> <> !inWait[0]) }
ltl clientServed { [] (connects[0] > 0 -> <> served[0]) }
