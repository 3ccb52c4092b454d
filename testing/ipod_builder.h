// iPods made the way libgpod makes them, in a folder: a blank iPod of a
// named model, then tracks and playlists added through libgpod, and every
// field of it as libgpod reads it back (tests and benchmarks only).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gpod/itdb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One track as MakeIpod puts it on the iPod; its position in the vector is the index that
// FillOtherFields, SetCover and the playlists key on.
struct IpodTrack {
  // Empty fields stay unset.
  std::string artist, albumArtist, album, sortAlbum, title;
  // The year is written as is, 0 included, unlike the text fields.
  std::int32_t year = 0;
  // Asks SetCover for a cover; if that fails, MakeIpod stops and writes nothing.
  bool withCover = false;
  // An episode, in the podcasts list, with the fields of one.
  bool podcast = false;
};

// Fields that a sort-album write must leave alone, set to values of their
// own per track so that a field moved from one track to another shows.
inline void FillOtherFields(Itdb_Track* track, int index) {
  // Every text ends in the index: track 3 gets "Genre 3", "Comment 3" and so on.
  const std::string n = std::to_string(index);
  track->genre = g_strdup(("Genre " + n).c_str());
  track->composer = g_strdup(("Composer \xC3\xA9 " + n).c_str());
  track->comment = g_strdup(("Comment " + n).c_str());
  track->sort_artist = g_strdup(("Sort Artist " + n).c_str());
  track->sort_title = g_strdup(("Sort Title " + n).c_str());
  track->sort_albumartist = g_strdup(("Sort Album Artist " + n).c_str());
  track->grouping = g_strdup(("Grouping " + n).c_str());
  track->filetype = g_strdup("MPEG audio file");
  // The folder digit is the index's last digit: index 13 gives ":iPod_Control:Music:F03:T13.mp3".
  track->ipod_path =
      g_strdup((":iPod_Control:Music:F0" + std::to_string(index % 10) + ":T" + n + ".mp3").c_str());
  // The numbers are offset by the index too: index 5 has size 1000005 and tracklen 200005.
  track->size = static_cast<guint32>(1000000 + index);
  track->tracklen = 200000 + index;
  // Track numbers cycle from 1 to 20 out of 20: index 0 is 1, index 19 is 20, and index 20 is 1
  // again.
  track->track_nr = index % 20 + 1;
  track->tracks = 20;
  track->cd_nr = 1;
  track->cds = 2;
  track->bitrate = 192;
  track->samplerate = 44100;
  // Ratings run 0, 20, ..., 100 with index % 6; index 3 gets 60, which the smart playlist's rule
  // (greater than 40) takes.
  track->rating = static_cast<guint32>((index % 6) * 20);
  track->playcount = static_cast<guint32>(index * 3);
  track->skipcount = static_cast<guint32>(index % 4);
  track->time_added = 1200000000 + index;
  track->time_modified = 1200100000 + index;
  track->time_played = index % 2 == 0 ? 1300000000 + index : 0;
  track->bookmark_time = static_cast<guint32>(index * 7);
  track->BPM = static_cast<gint16>(100 + index % 50);
  track->compilation = static_cast<guint8>(index % 2);
  track->mediatype = ITDB_MEDIATYPE_AUDIO;
  // A distinct dbid per index; DescribeIpod lists playlist members by it, so index 2 shows as
  // 0x1000000002.
  track->dbid = guint64{0x1000000000} + static_cast<guint64>(index);
}

// A small cover of one colour per track, as libgpod takes a picture.
inline bool SetCover(Itdb_Track* track, int index) {
  // An RGB picture with no alpha channel, 8 bits a sample, 16 by 16 pixels.
  GdkPixbuf* cover = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
  if (cover == nullptr) return false;
  // The fill colour steps with the index: index 0 is 0x10203000 and index 1 is 0x11253700; the sum
  // wraps modulo 2^32 for large indices, and the low byte, alpha, is unused without an alpha
  // channel.
  gdk_pixbuf_fill(cover, 0x10203000u + static_cast<guint32>(index) * 0x01050700u);
  const bool set = itdb_track_set_thumbnails_from_pixbuf(track, cover) != FALSE;
  // Our reference goes whether or not the cover was set.
  g_object_unref(cover);
  return set;
}

// Makes a blank iPod of `model` (a model number such as "MA002") at
// `mountPoint`, then adds `tracks` to its database with a playlist, a smart
// playlist and a podcast list beside the master one. `firewireGuid`, when
// given, goes into SysInfo as the checksum of newer models needs. Empty on
// success, else what failed.
inline std::string MakeIpod(const std::string& mountPoint, const char* model,
                            const std::vector<IpodTrack>& tracks,
                            const char* firewireGuid = nullptr) {
  GError* error = nullptr;
  // Builds the message from error and then frees it, so it is called at most once, on the way out.
  const auto fail = [&error](const std::string& what) {
    std::string message = what + ": " + (error != nullptr ? error->message : "no reason");
    if (error != nullptr) g_error_free(error);
    return message;
  };
  if (firewireGuid != nullptr) {
    // itdb_init_ipod saves the database, which for these models needs the
    // GUID already.
    const std::string device = mountPoint + "/iPod_Control/Device";
    if (g_mkdir_with_parents(device.c_str(), 0755) != 0) return "cannot make " + device;
    // For model "MA002" this is "ModelNumStr: MA002" and "FirewireGuid: " with the given GUID, one
    // a line.
    const std::string sysinfo =
        "ModelNumStr: " + std::string(model) + "\nFirewireGuid: " + firewireGuid + "\n";
    if (!g_file_set_contents((device + "/SysInfo").c_str(), sysinfo.c_str(), -1, &error)) {
      return fail("SysInfo");
    }
  }
  // Writes a blank database, which the parse below reads back so that tracks can be added to it.
  if (!itdb_init_ipod(mountPoint.c_str(), model, "Kestrune Test", &error)) {
    return fail("itdb_init_ipod");
  }
  Itdb_iTunesDB* itdb = itdb_parse(mountPoint.c_str(), &error);
  if (itdb == nullptr) return fail("itdb_parse");
  Itdb_Playlist* master = itdb_playlist_mpl(itdb);
  // FALSE makes an ordinary playlist, and -1 appends each playlist after those already there.
  Itdb_Playlist* mine = itdb_playlist_new("Road Trip \xE2\x98\x85", FALSE);
  itdb_playlist_add(itdb, mine, -1);
  Itdb_Playlist* smart = itdb_playlist_new("Rated", TRUE);
  itdb_playlist_add(itdb, smart, -1);
  Itdb_Playlist* podcasts = itdb_playlist_new("Podcasts", FALSE);
  // Flagged as the podcasts list before it is added.
  itdb_playlist_set_podcasts(podcasts);
  itdb_playlist_add(itdb, podcasts, -1);
  // One rule, rating greater than 40: with the ratings from FillOtherFields, only tracks with
  // index % 6 of 3, 4 or 5 (60, 80, 100) match; 40 itself does not.
  Itdb_SPLRule* rule = itdb_splr_add_new(smart, -1);
  rule->field = ITDB_SPLFIELD_RATING;
  rule->action = ITDB_SPLACTION_IS_GREATER_THAN;
  rule->fromvalue = 40;
  // Lets itdb_spl_update_all fill the smart playlist from its rule before the write.
  smart->splpref.liveupdate = TRUE;
  int index = 0;
  for (const IpodTrack& wanted : tracks) {
    Itdb_Track* track = itdb_track_new();
    // A text field is set only when non-empty; otherwise it is left as itdb_track_new made it.
    const auto set = [](gchar*& field, const std::string& value) {
      if (!value.empty()) field = g_strdup(value.c_str());
    };
    set(track->artist, wanted.artist);
    set(track->albumartist, wanted.albumArtist);
    set(track->album, wanted.album);
    set(track->sort_album, wanted.sortAlbum);
    set(track->title, wanted.title);
    track->year = wanted.year;
    // Must follow the wanted fields and precede the podcast branch, which overrides the audio
    // media type set here.
    FillOtherFields(track, index);
    itdb_track_add(itdb, track, -1);
    // Every track is appended to the master playlist, in the vector's order.
    itdb_playlist_add_track(master, track, -1);
    // Even indices are inserted at the front, so tracks 0, 2 and 4 end up in the order 4, 2, 0.
    if (index % 2 == 0) itdb_playlist_add_track(mine, track, 0);  // in an order of its own
    // A podcast track also gets episode fields and joins the podcasts list; it stays in the master
    // playlist too.
    if (wanted.podcast) {
      track->mediatype = ITDB_MEDIATYPE_PODCAST;
      track->podcasturl = g_strdup("http://podcast.invalid/episode.mp3");
      track->podcastrss = g_strdup("http://podcast.invalid/feed.xml");
      track->description = g_strdup("An episode");
      track->subtitle = g_strdup("Episode subtitle");
      track->mark_unplayed = 0x02;
      itdb_playlist_add_track(podcasts, track, -1);
    }
    // SetCover runs only for tracks that ask for a cover; if it fails, the database is freed
    // unwritten, though the blank iPod on disk stays.
    if (wanted.withCover && !SetCover(track, index)) {
      itdb_free(itdb);
      return "cannot set a cover";
    }
    ++index;
  }
  // Fills the smart playlist by its rule now that every track is in.
  itdb_spl_update_all(itdb);
  const bool written = itdb_write(itdb, &error) != FALSE;
  itdb_free(itdb);
  // Success is the empty string; fail adds the library's message.
  return written ? "" : fail("itdb_write");
}

// Every field of every track and playlist, as libgpod reads them, a line a
// field, in the database's order; "" when it cannot be read.
inline std::string DescribeIpod(const std::string& mountPoint) {
  // Parsed afresh, so the output shows what was written to disk, not what MakeIpod held in memory.
  Itdb_iTunesDB* itdb = itdb_parse(mountPoint.c_str(), nullptr);
  if (itdb == nullptr) return "";
  std::string out;
  // Quotes a set text and writes null for an unset one, so title="" and title=null differ.
  const auto text = [&out](const char* name, const gchar* value) {
    out += std::string(name) + "=" +
           (value != nullptr ? "\"" + std::string(value) + "\"" : "null") + "\n";
  };
  const auto number = [&out](const char* name, long long value) {
    out += std::string(name) + "=" + std::to_string(value) + "\n";
  };
  int index = 0;
  for (GList* it = itdb->tracks; it != nullptr; it = it->next, ++index) {
    auto* t = static_cast<Itdb_Track*>(it->data);
    out += "track " + std::to_string(index) + "\n";
    text("title", t->title);
    text("ipod_path", t->ipod_path);
    text("album", t->album);
    text("artist", t->artist);
    text("genre", t->genre);
    text("filetype", t->filetype);
    text("comment", t->comment);
    text("category", t->category);
    text("composer", t->composer);
    text("grouping", t->grouping);
    text("description", t->description);
    text("podcasturl", t->podcasturl);
    text("podcastrss", t->podcastrss);
    text("subtitle", t->subtitle);
    text("tvshow", t->tvshow);
    text("tvepisode", t->tvepisode);
    text("tvnetwork", t->tvnetwork);
    text("albumartist", t->albumartist);
    text("keywords", t->keywords);
    text("sort_artist", t->sort_artist);
    text("sort_title", t->sort_title);
    text("sort_album", t->sort_album);
    text("sort_albumartist", t->sort_albumartist);
    text("sort_composer", t->sort_composer);
    text("sort_tvshow", t->sort_tvshow);
    number("id", t->id);
    number("size", t->size);
    number("tracklen", t->tracklen);
    number("cd_nr", t->cd_nr);
    number("cds", t->cds);
    number("track_nr", t->track_nr);
    number("tracks", t->tracks);
    number("bitrate", t->bitrate);
    number("samplerate", t->samplerate);
    number("year", t->year);
    number("volume", t->volume);
    number("soundcheck", t->soundcheck);
    number("time_added", t->time_added);
    number("time_modified", t->time_modified);
    number("time_played", t->time_played);
    number("bookmark_time", t->bookmark_time);
    number("rating", t->rating);
    number("playcount", t->playcount);
    number("playcount2", t->playcount2);
    number("recent_playcount", t->recent_playcount);
    number("BPM", t->BPM);
    number("compilation", t->compilation);
    number("checked", t->checked);
    number("dbid", static_cast<long long>(t->dbid));
    number("dbid2", static_cast<long long>(t->dbid2));
    number("skipcount", t->skipcount);
    number("last_skipped", t->last_skipped);
    number("has_artwork", t->has_artwork);
    number("artwork_count", t->artwork_count);
    number("artwork_size", t->artwork_size);
    number("mhii_link", t->mhii_link);
    // Prints 1 or 0; the per-size cover lines follow only when it is 1.
    number("has_thumbnails", itdb_track_has_thumbnails(t));
    if (itdb_track_has_thumbnails(t)) {
      // Each size of the cover, by its pixels.
      GList* covers = itdb_thumb_to_pixbufs(itdb->device, t->artwork->thumbnail);
      std::vector<std::string> lines;  // in no order libgpod keeps
      for (GList* c = covers; c != nullptr; c = c->next) {
        auto* pixbuf = static_cast<GdkPixbuf*>(c->data);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        const std::size_t length = gdk_pixbuf_get_byte_length(pixbuf);
        // A 64-bit FNV-1a hash over every byte of the pixel buffer, so that two covers compare by
        // their content.
        std::uint64_t hash = 1469598103934665603ULL;
        for (std::size_t i = 0; i < length; ++i) hash = (hash ^ pixels[i]) * 1099511628211ULL;
        lines.push_back("cover " + std::to_string(gdk_pixbuf_get_width(pixbuf)) + "x" +
                        std::to_string(gdk_pixbuf_get_height(pixbuf)) + " " + std::to_string(hash) +
                        "\n");
        // Each pixbuf is released after hashing, and then the list itself.
        g_object_unref(pixbuf);
      }
      g_list_free(covers);
      // Sorted so the output is the same from run to run.
      std::sort(lines.begin(), lines.end());
      for (const std::string& line : lines) out += line;
    }
    number("mediatype", t->mediatype);
    number("mark_unplayed", t->mark_unplayed);
    number("time_released", t->time_released);
    number("visible", t->visible);
  }
  // Playlists follow all tracks, in the database's order.
  for (GList* it = itdb->playlists; it != nullptr; it = it->next) {
    auto* p = static_cast<Itdb_Playlist*>(it->data);
    out += "playlist\n";
    text("name", p->name);
    number("type", p->type);
    number("flag1", p->flag1);
    number("is_spl", p->is_spl);
    number("podcastflag", p->podcastflag);
    number("sortorder", p->sortorder);
    number("id", static_cast<long long>(p->id));
    number("timestamp", p->timestamp);
    number("liveupdate", p->splpref.liveupdate);
    for (GList* r = p->splrules.rules; r != nullptr; r = r->next) {
      auto* rule = static_cast<Itdb_SPLRule*>(r->data);
      number("rule.field", rule->field);
      number("rule.action", rule->action);
      number("rule.fromvalue", static_cast<long long>(rule->fromvalue));
    }
    // Members are listed by dbid in playlist order, so the reversed order of the even tracks
    // shows.
    for (GList* m = p->members; m != nullptr; m = m->next) {
      number("member.dbid", static_cast<long long>(static_cast<Itdb_Track*>(m->data)->dbid));
    }
  }
  itdb_free(itdb);
  return out;
}
