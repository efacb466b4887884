/*
 * The Linux rendezvous of docs/protocol.md (the directory, the probe, a
 * server, a client, what a crashed peer leaves) as processes sharing one
 * directory: NS servers of one instance each, NC clients making one connect
 * each, and a killer that may end any one process between two of its steps.
 *
 * Names are small ids: instance i is server i's, of pid i, so a place is a
 * set of instances (a bit each) and taken/<pid>/ is taken/<i>/.  Every
 * process is a machine whose steps are one call each, as atomic as the call
 * (a rename, a link, a bind, a connect, a probe, a mkdir, an rmdir, an
 * unlink); the program counter pc names the next.  A listing is not atomic:
 * an entry there from the listing's start to its visit is seen, one that
 * came meanwhile may be seen or not, and one that left is not (for a connect
 * or a probe the same as meeting ENOENT).  Every lister meets a place's
 * entries in one order, as a directory gives them.  Names are unique (no
 * reused pid), and each socket is of its own type (no foreign files).
 *
 * An instance exists from its bind: a client must find it while it moves.
 * With EXISTS_FROM_MOVE, only from its move to the top, a weaker "no
 * instance" property that keeps the checks with a crash to a few GB.
 *
 * Time is left out: a waiter has no 20 s limit and sleeps for no set time
 * (what wakes it, a doorbell or a watched server's end, only makes it look
 * sooner), so a wait that could last for ever shows as a cycle.  One call
 * may fail as the code handles it failing: an accept4 (EMFILE) or a mkdir
 * (ENOSPC).
 *
 * Broken on purpose, to show the properties bite (-D): QUEUE=2 a listener
 * that queues two (a backlog of one); SHUT_FIRST the server shuts before it
 * marks taken; VANISH_FAILS a place gone under a listing fails the look with
 * open's ENOENT; FORGETFUL a client that keeps no busy files; ACCEPT_LOST a
 * failed accept4 that loses the queued client; WALKS=1 a client that
 * believes one empty walk.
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
#ifndef FAILURES
#define FAILURES 1
#endif
#ifndef ATTEMPTS
#define ATTEMPTS 2
#endif
/* Backlog 0: Linux queues exactly one connection. */
#ifndef QUEUE
#define QUEUE 1
#endif
#ifndef WALKS
#define WALKS 3
#endif
#define MOVE_ROUNDS 3

#define BIT(i) (1 << (i))
#define HAS(set, i) (((set) & BIT(i)) != 0)

/* A listener's life. */
#define LISTENING 1
#define SHUT 2
#define CLOSED 3

/* Outcomes of a look, and of a probe (BUSY alive, DEAD, NONE gone). */
#define NONE 0
#define BUSY 1
#define FREE 2
#define MINE 3
#define FAILED 4
#define DEAD 5

/* The places, as sets of instances: setup/'s T, the top's L, the B in
   taken/<i>/, and the places taken/<i>/ themselves.  setup/, taken/ and
   waiting/ are there throughout (nobody removes them). */
byte inSetup, atTop, inTaken, takenPlace;
byte listener[NS];       /* each instance's listening socket */
byte queued[NS];         /* connections queued on it, not yet accepted */
bool bell[NC];           /* waiting/W of a client */
bool bellOpen[NC];       /* its socket, open while the client waits */
bool linkOnly;           /* renameat2 refused: link, then unlink */
byte failuresLeft = FAILURES;
bool dead[NS + NC];      /* killed: the servers, then the clients */
bool finished[NS + NC];

/* Ghosts, for the properties only. */
byte connects[NS];       /* clients whose connect to it ever succeeded */
bool served[NS];         /* its queued client was accepted, or its server died */
byte published;          /* instances bound, of a live server, not closed */
byte throughout[NC];     /* of those, the ones there since the client's call began */
byte foundBusy[NC];      /* instances the client found busy in its last attempt */
bool inWait[NC];         /* the client is in its busy wait */

/* ---- the calls ---------------------------------------------------------- */

/* Whether a listing that began with place as start visits entry i; merged
   with the call on the entry, as one that leaves in between meets ENOENT. */
inline listed(place, start, i, seen) {
    if
    :: HAS(place, i) && HAS(start, i) -> seen = true
    :: HAS(place, i) && !HAS(start, i) -> seen = true
    :: HAS(place, i) && !HAS(start, i) -> seen = false
    :: else -> seen = false
    fi
}

/* The probe: a datagram connect that a live stream socket refuses as the
   wrong type, and a dead one as nobody listening. */
inline probe(place, i, result) {
    if
    :: !HAS(place, i) -> result = NONE
    :: HAS(place, i) && listener[i] == CLOSED -> result = DEAD
    :: HAS(place, i) && listener[i] != CLOSED -> result = BUSY
    fi
}

/* rmdir, by a tidier that found no process of its pid alive: only an empty
   place goes. */
inline removePlace(i) {
    if
    :: dead[i] && HAS(takenPlace, i) && !HAS(inTaken, i) -> takenPlace = takenPlace & ~BIT(i)
    :: else -> skip
    fi
}

/* ---- the move to taken/<i>/, by a server or a client -------------------- */

/* Written as macros, since each step's way on is a statement of its
   caller's.  Step 1: taken/<i>/ is looked at, and made if missing. */
#define placeStep(i, onMove, onStop) \
    if \
    :: HAS(takenPlace, i) -> pc = onMove \
    :: !HAS(takenPlace, i) -> takenPlace = takenPlace | BIT(i); pc = onMove \
    :: !HAS(takenPlace, i) && failuresLeft > 0 -> failuresLeft--; onStop /* ENOSPC */ \
    fi

/* Step 2: the move, no replace.  EEXIST here is always the file itself
   under both names (names are unique): a half-done move, completed by
   unlinking the old name.  ENOENT: the file is looked for (step 4). */
#define moveStep(i, onUnlinkOld, onLookAgain, onMoved) \
    if \
    :: HAS(atTop, i) && HAS(takenPlace, i) && !HAS(inTaken, i) -> \
        inTaken = inTaken | BIT(i); \
        if \
        :: !linkOnly -> atTop = atTop & ~BIT(i); onMoved \
        :: else -> pc = onUnlinkOld \
        fi \
    :: HAS(atTop, i) && HAS(takenPlace, i) && HAS(inTaken, i) -> pc = onUnlinkOld \
    :: !(HAS(atTop, i) && HAS(takenPlace, i)) -> pc = onLookAgain \
    fi

/* Step 4: still at the top, a tidier removed the place: round again;
   gone, another process moved it: it is taken. */
#define lookAgainStep(i, onPlace, onStop) \
    if \
    :: HAS(atTop, i) && round < MOVE_ROUNDS -> round++; pc = onPlace \
    :: HAS(atTop, i) && round >= MOVE_ROUNDS -> onStop \
    :: !HAS(atTop, i) -> onStop \
    fi

/* ---- the server --------------------------------------------------------- */

#define S_MOVE_UP 1       /* move setup/T to the top's L: now visible */
#define S_UNLINK_SETUP 2  /* the unlink after a link */
#define S_RING 3          /* ring the doorbells; dead ones go */
#define S_TIDY_TOP 4      /* probe the top's L<k> of another pid; the dead one goes */
#define S_TIDY_SETUP 5
#define S_TIDY_TAKEN 6    /* list taken/<k>/ of another pid, probe its B<k> */
#define S_RMDIR 7
#define S_POLL 8
#define S_PLACE 9         /* the move to taken/<me>/, its steps */
#define S_MOVE 10
#define S_UNLINK_OLD 11
#define S_LOOK_AGAIN 12
#define S_SHUT 13
#define S_ACCEPT 14
#define S_CLOSE 15

/* A tidy's probe of file k, the dead one's unlink with it: a tidy's probe
   races nobody whose outcome it changes, as a dead socket stays dead. */
inline tidyFile(place) {
    listed(place, start, k, seen);
    probe(place, k, outcome);
    if
    :: seen && outcome == DEAD -> place = place & ~BIT(k)
    :: else -> skip
    fi;
    seen = false;
    outcome = NONE
}

/* The next file of another pid in the tidy's order: the top, setup/, then
   each taken/<pid>/; then the wait. */
inline nextTidy() {
    do
    :: k < NS - 1 -> k++; if :: k != me -> break :: else -> skip fi
    :: k >= NS - 1 ->
        if
        :: pc == S_TIDY_TOP -> pc = S_TIDY_SETUP; start = inSetup
        :: pc == S_TIDY_SETUP -> pc = S_TIDY_TAKEN; start = takenPlace
        :: pc == S_TIDY_TAKEN || pc == S_RMDIR ->
            /* Every file of a dead process is removed once a live process
               looks: none that lay in its place throughout the tidy is left. */
            assert((atTop & deadAtTop) == 0 && (inSetup & deadInSetup) == 0 &&
                   (inTaken & deadInTaken) == 0);
            deadAtTop = 0; deadInSetup = 0; deadInTaken = 0;
            pc = S_POLL;
            break
        fi;
        k = 0;
        if :: k != me -> break :: else -> skip fi
    od;
    if
    :: pc == S_RMDIR -> pc = S_TIDY_TAKEN
    :: pc == S_POLL -> k = 0; start = 0
    :: else -> skip
    fi
}

#ifdef SHUT_FIRST
#define AFTER_MARK S_ACCEPT
#else
#define AFTER_MARK S_SHUT
#endif

proctype Server(byte me) {
    byte pc, k, start, outcome, round;
    byte deadAtTop, deadInSetup, deadInTaken;
    bool seen;
    {
        /* KalDtlCreate: bind and listen as one step, as nobody connects to
           a file in setup/ */
        atomic {
            inSetup = inSetup | BIT(me);
            listener[me] = LISTENING;
#ifndef EXISTS_FROM_MOVE
            published = published | BIT(me);
#endif
            pc = S_MOVE_UP
        };
        /* Only the wait for a client blocks: a server may wait for ever. */
end_serving:
        do
        :: atomic { pc == S_MOVE_UP ->
            atTop = atTop | BIT(me);
#ifdef EXISTS_FROM_MOVE
            published = published | BIT(me);
#endif
            if
            :: !linkOnly -> inSetup = inSetup & ~BIT(me); pc = S_RING
            :: else -> pc = S_UNLINK_SETUP
            fi }
        :: atomic { pc == S_UNLINK_SETUP -> inSetup = inSetup & ~BIT(me); pc = S_RING }
        :: atomic { pc == S_RING ->
            for (k : 0 .. NC - 1) {
                if
                :: bell[k] && !bellOpen[k] -> bell[k] = false /* ECONNREFUSED: unlink */
                :: else -> skip
                fi
            }
            for (k : 0 .. NS - 1) {
                if
                :: k != me && listener[k] == CLOSED ->
                    deadAtTop = deadAtTop | (atTop & BIT(k));
                    deadInSetup = deadInSetup | (inSetup & BIT(k));
                    deadInTaken = deadInTaken | (inTaken & BIT(k))
                :: else -> skip
                fi
            }
            start = atTop;
            k = 0;
            pc = S_TIDY_TOP;
            if
            :: k == me -> nextTidy()
            :: else -> skip
            fi }
        :: atomic { pc == S_TIDY_TOP -> tidyFile(atTop); nextTidy() }
        :: atomic { pc == S_TIDY_SETUP -> tidyFile(inSetup); nextTidy() }
        :: atomic { pc == S_TIDY_TAKEN ->
            listed(takenPlace, start, k, seen);
            if
            :: seen ->
                seen = false;
                probe(inTaken, k, outcome);
                if
                :: outcome == DEAD -> inTaken = inTaken & ~BIT(k)
                :: else -> skip
                fi;
                outcome = NONE;
                pc = S_RMDIR
            :: else -> nextTidy()
            fi }
        :: atomic { pc == S_RMDIR -> removePlace(k); nextTidy() }

        /* KalDtlWaitForConnect */
        :: atomic { pc == S_POLL && queued[me] > 0 ->
#ifdef SHUT_FIRST
            pc = S_SHUT
#else
            round = 1;
            pc = S_PLACE
#endif
            }
        :: atomic { pc == S_PLACE -> placeStep(me, S_MOVE, pc = AFTER_MARK) }
        :: atomic { pc == S_MOVE -> moveStep(me, S_UNLINK_OLD, S_LOOK_AGAIN, pc = AFTER_MARK) }
        :: atomic { pc == S_UNLINK_OLD -> atTop = atTop & ~BIT(me); pc = AFTER_MARK }
        :: atomic { pc == S_LOOK_AGAIN -> lookAgainStep(me, S_PLACE, pc = AFTER_MARK) }
        :: atomic { pc == S_SHUT ->
            listener[me] = SHUT;
#ifdef SHUT_FIRST
            round = 1;
            pc = S_PLACE
#else
            pc = S_ACCEPT
#endif
            }
        :: atomic { pc == S_ACCEPT ->
            if
#ifdef ACCEPT_LOST
            :: failuresLeft > 0 -> failuresLeft--; pc = S_CLOSE /* EMFILE, and the instance given up */
#else
            :: failuresLeft > 0 -> failuresLeft-- /* EMFILE: the host waits again, from here */
#endif
            :: true -> queued[me]--; served[me] = true; pc = S_CLOSE
            fi }

        /* KalDtlClose: unlink where the file should be, else the other; the
           ring (dead doorbells go) and the sockets' close with it, as a file
           gone shows nobody their state. */
        :: atomic { pc == S_CLOSE ->
            if
            :: HAS(inTaken, me) -> inTaken = inTaken & ~BIT(me)
            :: else -> atTop = atTop & ~BIT(me)
            fi;
            for (k : 0 .. NC - 1) {
                if
                :: bell[k] && !bellOpen[k] -> bell[k] = false
                :: else -> skip
                fi
            }
            listener[me] = CLOSED;
            published = published & ~BIT(me);
            for (k : 0 .. NC - 1) {
                throughout[k] = throughout[k] & ~BIT(me)
            }
            finished[me] = true;
            break }
        od
    } unless { dead[me] }
}

/* ---- the client --------------------------------------------------------- */

#define ME (NS + me)

#define P_CONNECT 1       /* connect to the top's L<k> */
#define P_REFUSED 2       /* probe the L<k> that refused */
#define P_UNLINK_TOP 3    /* unlink the dead L<k> */
#define P_PLACE 4         /* the move of the busy L<k> to taken/<k>/, its steps */
#define P_MOVE 5
#define P_UNLINK_OLD 6
#define P_LOOK_AGAIN 7
#define P_TAKEN 8         /* list taken/<k>/ in taken/ */
#define P_OPEN 9          /* open taken/<k>/, probe its B<k> */
#define P_UNLINK_TAKEN 10
#define P_RMDIR 11
#define P_SETUP 12        /* probe setup/'s T<k> */
#define P_UNLINK_SETUP 13
#define P_BELL 14         /* bind the doorbell */
#define P_LOOK 15         /* probe the top's L<k>: the wait's look */
#define P_BELL_OFF 16     /* unlink the doorbell */
#define P_RETURN 17

/* The start of a walk (the listing of the top opened) and its end. */
inline beginWalk() {
    walk++;
    start = atTop;
    k = 0;
    pc = (looking -> P_LOOK : P_CONNECT)
}

/* A server that has neither ended nor been killed: after a busy look it may
   be between closing its instance and making the next.  (The library waits
   only for the busy instance's server; any live one is a superset.) */
#define SERVER_LIVES(s) (!dead[s] && !finished[s])
#define ANY_SERVER_LIVES (SERVER_LIVES(0) || (NS > 1 && SERVER_LIVES(1)))
#define GRACE_DUE (looking && !graceGiven && ANY_SERVER_LIVES)

inline endWalk() {
    if
    :: result == NONE && walk < WALKS -> beginWalk()
    :: result == NONE && walk >= WALKS && GRACE_DUE ->
        graceGiven = true; walk = 0; beginWalk() /* the successor's moment, one more look */
    :: result == NONE && walk >= WALKS && !GRACE_DUE -> pc = (looking -> P_BELL_OFF : P_RETURN)
    :: result == BUSY && looking -> graceGiven = false; walk = 0; beginWalk() /* sleep, look again */
    :: result == BUSY && !looking -> pc = P_BELL
    :: result == FREE -> pc = P_BELL_OFF
    :: result == MINE -> pc = P_RETURN
    :: result == FAILED -> pc = (looking -> P_BELL_OFF : P_RETURN)
    fi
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
    :: else -> start = inSetup; k = 0; pc = P_SETUP
    fi
}

/* Past the top's entries: busy if one was; otherwise the taken files. */
inline nextTop() {
    k++;
    if
    :: k < NS -> pc = (looking -> P_LOOK : P_CONNECT)
    :: k >= NS && result == NONE -> start = takenPlace; k = 0; pc = P_TAKEN
    :: k >= NS && result != NONE -> endWalk()
    fi
}

/* A busy file this client did not move is remembered: it stays busy. */
#ifdef FORGETFUL
#define REMEMBER skip
#else
#define REMEMBER busyKnown = busyKnown | BIT(k)
#endif

inline foundBusyHere() {
    result = BUSY;
    foundBusy[me] = foundBusy[me] | BIT(k);
    round = 1;
    pc = P_PLACE
}

proctype Client(byte me) {
    byte pc, attempt, walk, k, start, result, outcome, round, busyKnown;
    bool seen, looking, graceGiven;
    {
        atomic {
            throughout[me] = published;
            attempt = 1;
            beginWalk()
        };
        do
        :: atomic { pc == P_CONNECT ->
            listed(atTop, start, k, seen);
            if
            :: !seen -> nextTop() /* ENOENT */
            :: seen && listener[k] == LISTENING && queued[k] < QUEUE ->
                queued[k]++;
                connects[k]++;
                /* An instance is connected to at most one client. */
                assert(connects[k] <= 1);
                result = MINE;
                endWalk()
            :: seen && listener[k] == LISTENING && queued[k] >= QUEUE ->
                foundBusyHere() /* EAGAIN */
            :: seen && listener[k] != LISTENING -> pc = P_REFUSED
            fi;
            seen = false }
        :: atomic { pc == P_REFUSED ->
            probe(atTop, k, outcome);
            if
            :: outcome == BUSY -> foundBusyHere()
            :: outcome == DEAD -> pc = P_UNLINK_TOP
            :: outcome == NONE -> nextTop()
            fi;
            outcome = NONE }
        :: atomic { pc == P_UNLINK_TOP -> atTop = atTop & ~BIT(k); nextTop() }
        :: atomic { pc == P_PLACE -> placeStep(k, P_MOVE, REMEMBER; nextTop()) }
        :: atomic { pc == P_MOVE -> moveStep(k, P_UNLINK_OLD, P_LOOK_AGAIN, nextTop()) }
        :: atomic { pc == P_UNLINK_OLD -> atTop = atTop & ~BIT(k); nextTop() }
        :: atomic { pc == P_LOOK_AGAIN -> lookAgainStep(k, P_PLACE, REMEMBER; nextTop()) }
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
                :: outcome == DEAD -> pc = P_UNLINK_TAKEN
                :: outcome == NONE -> pc = P_RMDIR
                fi;
                outcome = NONE
            fi }
        :: atomic { pc == P_UNLINK_TAKEN -> inTaken = inTaken & ~BIT(k); pc = P_RMDIR }
        :: atomic { pc == P_RMDIR -> removePlace(k); nextTaken() }
        :: atomic { pc == P_SETUP ->
            listed(inSetup, start, k, seen);
            probe(inSetup, k, outcome);
            if
            :: seen && outcome == BUSY -> result = BUSY; endWalk()
            :: seen && outcome == DEAD -> pc = P_UNLINK_SETUP
            :: else -> nextSetup()
            fi;
            seen = false;
            outcome = NONE }
        :: atomic { pc == P_UNLINK_SETUP -> inSetup = inSetup & ~BIT(k); nextSetup() }
        :: atomic { pc == P_BELL ->
            /* the wait: a doorbell first, then looks until one looks free */
            bell[me] = true;
            bellOpen[me] = true;
            inWait[me] = true;
            looking = true;
            graceGiven = false;
            walk = 0;
            result = NONE;
            beginWalk() }
        :: atomic { pc == P_LOOK ->
            listed(atTop, start, k, seen);
            probe(atTop, k, outcome);
            if
            :: seen && outcome == BUSY && HAS(busyKnown, k) -> result = BUSY; nextTop()
            :: seen && outcome == BUSY && !HAS(busyKnown, k) ->
                /* A wait never ends on a file the client has just found busy. */
                assert(!HAS(foundBusy[me], k));
                result = FREE;
                endWalk()
            :: seen && outcome == DEAD -> pc = P_UNLINK_TOP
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
            /* A client never returns "no instance" while an instance of a
               live server exists throughout its call (a failed open's ENOENT
               reads as no instance). */
            assert(result != NONE && result != FAILED || throughout[me] == 0);
            finished[ME] = true;
            break }
        od
    } unless { dead[ME] }
}

/* Ends one process between two of its steps: its sockets close with it
   (the queued connection of a server, the doorbell of a client), and the
   files stay. */
active proctype Killer() {
    byte p, c;
    if
    :: CRASHES > 0 ->
#ifdef VICTIM
        p = VICTIM;
#else
        select (p : 0 .. NS + NC - 1);
#endif
        /* a process that has finished is spared */
end_killing:
        atomic {
            !finished[p] ->
            dead[p] = true;
            if
            :: p < NS ->
                listener[p] = CLOSED;
                queued[p] = 0;
                served[p] = true;
                published = published & ~BIT(p);
                for (c : 0 .. NC - 1) {
                    throughout[c] = throughout[c] & ~BIT(p)
                }
            :: else ->
                bellOpen[p - NS] = false;
                inWait[p - NS] = false
            fi
        }
    :: true -> skip
    fi
}

init {
    byte n;
#ifdef LINK_ONLY
    linkOnly = true;
#endif
    atomic {
        for (n : 0 .. NS - 1) {
            run Server(n)
        }
        for (n : 0 .. NC - 1) {
            run Client(n)
        }
        n = 0
    }
}

/* Under weak fairness: every waiting client returns; every server's wait
   ends once a client connects, with that client, unless the server died. */
ltl waiterReturns { [] (inWait[0] -> <> !inWait[0]) }
ltl clientServed { [] (connects[0] > 0 -> <> served[0]) }
