#include "platform/eds/books.h"

#include <libedataserver/libedataserver.h>
#include <malloc.h>

#include <thread>

#include "platform/eds/components.h"
#include "platform/eds/connect.h"
#include "platform/eds/object_list.h"
#include "platform/eds/query.h"
#include "platform/eds/sources.h"

namespace tolve::eds {

namespace {

void refreshWritable(Book& book, Link& link) {
  // A dead client reads as read-only; the calendar is only being reopened.
  if (link.reopening(book.uid)) return;
  book.calendar.allowsContentModifications = book.client && !e_client_is_readonly(E_CLIENT(book.client.get()));
}

}  // namespace

Books::Books(MainLoop& loop, Link& link) : loop_(loop), link_(link) {}

bool Books::prepare() {
  // The calendars' clients belong to a registry, and a bus, that are gone: they
  // go before a new link is tried, which needs every reference to the old bus gone.
  const unsigned now = link_.generation();
  if (now != generation_) {
    drop();
    generation_ = now;
  }
  Ref<ESourceRegistry> registry = link_.awaitRegistry();
  LinkNews news = link_.takeNews();
  if (!registry) {
    drop();
    return false;
  }
  if (news.generation != generation_) {
    // A new registry (the bus came back): clients of the old one are dead.
    drop();
    generation_ = news.generation;
    news.sourcesChanged = true;
  }
  if (news.sourcesChanged) refreshBooks(books_, registry.get(), loop_);
  startConnecting(books_, loop_, link_);
  connectAndLoad();
  bringUpToDate(news.dirty);
  return true;
}

void Books::connectAndLoad() {
  // EDS opens the calendars one after another, and hands each over from its own
  // backend: each is read as soon as it is connected, side by side with the others,
  // so that the first query waits for the slowest calendar, not for the sum of all.
  std::vector<std::thread> side;
  for (auto& [uid, book] : books_)
    if (book->opening || (book->client && !book->loaded))
      side.emplace_back([this, &book = *book] {
        awaitConnected(book, link_);
        if (!book.client || book.loaded) return;
        load(book);
        if (const std::optional<std::pair<Instant, Instant>> range = expected())
          expandFor(book, range->first, range->second);
      });
  for (std::thread& t : side) t.join();
  // What EDS handed over is freed by now, but the allocator gives its pages back only
  // when asked (measured in eds_bench: 2 MiB less at the peak, 4 MiB with the
  // calendars held open by another client).
  if (!side.empty()) malloc_trim(0);
}

void Books::expect(Instant start, Instant end) {
  std::lock_guard<std::mutex> hold(expectedLock_);
  expected_.emplace(start, end);
}

std::optional<std::pair<Instant, Instant>> Books::expected() {
  std::lock_guard<std::mutex> hold(expectedLock_);
  return expected_;
}

void Books::bringUpToDate(std::map<std::string, std::set<std::string>> dirty) {
  for (auto& [source, uids] : std::exchange(unanswered_, {})) dirty[source].insert(uids.begin(), uids.end());
  for (auto& [uid, book] : books_) {
    if (!book->client) continue;
    if (!book->loaded) {
      load(*book);
      continue;
    }
    auto changed = dirty.find(uid);
    if (changed == dirty.end()) continue;
    for (const std::string& one : changed->second) refetch(*book, one);
  }
}

void Books::relinkIfLost() {
  const std::optional<unsigned> generation = link_.claimRetry();
  if (!generation) return;
  if (*generation != generation_) {
    drop();
    generation_ = *generation;
  }
  link_.start();
}

void Books::drop() {
  for (auto& [uid, book] : books_) closeBook(*book, loop_);
  books_.clear();
}

// One "#t" list, which EDS answers without evaluating an expression on each component.
// Reading a calendar in parts by expression was tried and dropped: on the benchmark's
// store, with the calendars read side by side, "(has-recurrences?)" left out a
// repeating master or two in 15 of 1,152 reads, so such a read loses series.
void Books::load(Book& book) {
  std::map<std::string, Series> series;
  GlibError error;
  const bool read = eachObject(book.client.get(), "#t", [&](Ref<ICalComponent> component) {
    const std::string uid = uidOf(native(component.get()));
    if (std::optional<Stored> stored = storedOf(book, std::move(component))) {
      Series& one = series[uid];
      place(one, std::move(*stored));
      slim(one);
    }
  }, error);
  if (!read) {
    book.failure = error.failure("The calendar cannot be read.");
    return;
  }
  book.series = std::move(series);
  book.loaded = true;
}

void Books::refetch(Book& book, const std::string& uid) {
  Series fresh;
  std::optional<Error> unanswered;
  if (readFresh(book, uid, fresh, &unanswered)) {
    slim(fresh);
    book.series[uid] = std::move(fresh);
  } else if (unanswered) {
    unanswered_[book.uid].insert(uid);  // its backend died, say
  } else {
    book.series.erase(uid);
  }
}

bool Books::readFresh(Book& book, const std::string& uid, Series& fresh, std::optional<Error>* unanswered) {
  GString* sexp = g_string_new("(uid? ");
  e_sexp_encode_string(sexp, uid.c_str());
  g_string_append_c(sexp, ')');
  GlibError error;
  const bool read = eachObject(book.client.get(), sexp->str, [&](Ref<ICalComponent> component) {
    if (uidOf(native(component.get())) != uid) return;
    if (std::optional<Stored> stored = storedOf(book, std::move(component))) place(fresh, std::move(*stored));
  }, error);
  g_string_free(sexp, TRUE);
  if (!read) {
    if (unanswered) *unanswered = error.failure("The calendar store (Evolution Data Server) did not answer.");
    return false;
  }
  return fresh.master || !fresh.overrides.empty();
}

std::unique_ptr<Book> Books::toReopen(const std::string& uid) {
  Book* book = bookOf(uid);
  if (!book) return nullptr;
  auto fresh = std::make_unique<Book>();
  fresh->uid = uid;
  fresh->source = book->source;
  fresh->calendar = book->calendar;
  fresh->emails = book->emails;
  return fresh;
}

bool Books::reopened(std::unique_ptr<Book> reopening) {
  Book& fresh = *reopening;
  Book* book = bookOf(fresh.uid);
  if (!book || book->source.get() != fresh.source.get()) {  // gone from the registry meanwhile
    closeBook(fresh, loop_);
    return false;
  }
  Book dead;
  dead.client = std::move(book->client);
  dead.view = std::move(book->view);
  closeBook(dead, loop_);
  if (!fresh.loaded) {
    book->failure = fresh.failure ? fresh.failure : Error("The calendar cannot be opened.");
    book->failedAt = std::chrono::steady_clock::now();
    book->loaded = false;
    book->zones.clear();  // the dead client's
    closeBook(fresh, loop_);
    return false;
  }
  // The zones belong to the client that resolved them: they go with it.
  book->client = std::move(fresh.client);
  book->view = std::move(fresh.view);
  book->series = std::move(fresh.series);
  book->zones = std::move(fresh.zones);
  book->loaded = true;
  book->failure.reset();
  return true;
}

Book* Books::bookOf(const std::string& calendar) {
  auto found = books_.find(calendar);
  return found == books_.end() ? nullptr : found->second.get();
}

Book* Books::split(const std::string& identifier, std::string& uid) {
  // Source UIDs name key files, so they hold no "/"; the event's UID may.
  const size_t slash = identifier.find('/');
  if (slash == std::string::npos) return nullptr;
  Book* book = bookOf(identifier.substr(0, slash));
  if (!book) return nullptr;
  uid = identifier.substr(slash + 1);
  return book->series.count(uid) ? book : nullptr;
}

std::vector<Calendar> Books::calendars() {
  std::vector<Calendar> out;
  out.reserve(books_.size());
  for (auto& [uid, book] : books_) {
    refreshWritable(*book, link_);
    out.push_back(book->calendar);
  }
  return out;
}

std::optional<Calendar> Books::calendarWithIdentifier(const std::string& identifier) {
  Book* book = bookOf(identifier);
  if (!book) return std::nullopt;
  refreshWritable(*book, link_);
  return book->calendar;
}

std::optional<Calendar> Books::defaultCalendar() {
  for (auto& [uid, book] : books_) refreshWritable(*book, link_);
  Ref<ESourceRegistry> registry = link_.awaitRegistry();
  if (registry) {
    Ref<ESource> preferred = Ref<ESource>::adopt(e_source_registry_ref_default_calendar(registry.get()));
    if (preferred) {
      Book* book = bookOf(e_source_get_uid(preferred.get()));
      if (book && book->calendar.allowsContentModifications) return book->calendar;
    }
  }
  for (auto& [uid, book] : books_)
    if (book->calendar.allowsContentModifications) return book->calendar;
  return std::nullopt;
}

}  // namespace tolve::eds
