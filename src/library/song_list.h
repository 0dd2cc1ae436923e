// A list of songs that shares each song instead of copying it. The library hands its whole song
// list to every snapshot, delivery and save: as shared songs that costs a pointer per song, where
// copies of 100,000 songs would cost tens of megabytes each time and take long to make and free.
// A shared song never changes; the library replaces a song it changes.
#pragma once

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "library/song.h"

namespace quorvel::library {

class SongList {
 public:
  using Ref = std::shared_ptr<const Song>;

  // Reads the list as songs.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Song;
    using difference_type = std::ptrdiff_t;
    using pointer = const Song*;
    using reference = const Song&;

    const_iterator() = default;
    explicit const_iterator(std::vector<Ref>::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { return at_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= n, *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

   private:
    std::vector<Ref>::const_iterator at_;
  };

  SongList() = default;
  explicit SongList(std::vector<Ref> refs) : refs_(std::move(refs)) {}
  // Each song becomes a shared one of its own.
  SongList(std::initializer_list<Song> songs);
  static SongList of(std::vector<Song> songs);

  std::size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  const Song& operator[](std::size_t i) const { return *refs_[i]; }
  const_iterator begin() const { return const_iterator(refs_.begin()); }
  const_iterator end() const { return const_iterator(refs_.end()); }
  const std::vector<Ref>& refs() const& { return refs_; }
  std::vector<Ref> refs() && { return std::move(refs_); }

  // Copies of the songs, for a caller that wants to change them.
  std::vector<Song> copies() const { return {begin(), end()}; }

  // The same songs in the same order, compared by value.
  friend bool operator==(const SongList& a, const SongList& b);

 private:
  std::vector<Ref> refs_;
};

}  // namespace quorvel::library
