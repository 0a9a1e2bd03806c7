// The copy of a VPC's backup folder in S3.
//
// The folder's files are the objects "<relative path>/<path inside the
// folder>" of the layout's bucket. After download() the copy is kept up to
// date continuously: each file written or removed in the folder through
// base/files.hpp is written or removed in S3 at once (or, while a HeldCopies
// lives, in order at the end of its pass), so a run that dies at any point
// resumes from S3, on any host, with nothing lost.
//
// A change that S3 has not confirmed (a refused or unanswered write or
// removal) is kept on record in the folder, in "s3_unconfirmed.json", which
// never goes to S3: it goes on record before S3 is asked and leaves it when
// S3 answers (a line appended per change; earlier versions' one JSON
// document is still read). download() keeps the files written here that S3 never
// confirmed (with a WARNING line naming them) and does not bring back the
// files removed here, and then stores the one and deletes the other in S3,
// before the run's steps. A refused write or removal, then or during the
// run, is an ERROR line, and the run stops before its next change to AWS or
// the controller (aws/run_changes.hpp): a change made while S3 lacks a
// backup could not be resumed from any other host.
//
// The record and the run's lock (lib/folder_lock.hpp) speak of this host's
// folder only: neither is ever stored, fetched or removed by the mirror.
//
// In a dry run nothing is written to or deleted from S3 and the folder is left
// as it is: download(), upload() and deleteFolder() do nothing, and no mirror
// starts.
#pragma once

#include <memory>
#include <string>

#include "aws/client.hpp"
#include "core/BackupLayout.hpp"

namespace gatewarden::lib::s3 {

class S3BackupCmdV2 {
  public:
    S3BackupCmdV2(std::shared_ptr<aws::S3Client> s3_client,
                  const core::BackupLayout& backup_layout);

    // Takes the folder's lock (lib/folder_lock.hpp), then makes the folder
    // equal to the copy in S3, except for the changes S3 never confirmed (see
    // above), then mirrors the folder's changes to S3. A local file goes
    // only when the copy holds the backup and lacks the file (another run
    // removed it); a copy that holds no record of the backup (absent,
    // cleared, another bucket: the log alone is none) removes nothing: every
    // local file stays, a WARNING line names the folder, and the files go on
    // the record for the next upload. The per-VPC log "gatewarden.log" is
    // never replaced or truncated: the stored log is written when there is
    // none, and put before the local lines when the local log does not
    // already continue it. A key that would name a path outside the folder,
    // or a name or path longer than the file system allows, is refused
    // (ValueError) before anything is written.
    void download();

    // Stores every file of the folder that S3 does not hold yet: a file whose
    // content this process's mirror stored or downloaded is passed over, so
    // nothing is sent twice, and it is not even read while it is the very
    // file the mirror saw (same inode, size and times). When this process downloaded the folder,
    // objects whose files are gone are deleted, so that S3 equals the
    // folder; otherwise (a folder never fetched here may be stale) only the
    // removals on record are. The stored per-VPC log is never lost: the
    // stored lines the local log lacks are put before the local lines first,
    // as download() does, and the stored log is not deleted when the local
    // one is gone.
    void upload();

  private:
    std::shared_ptr<aws::S3Client> s3_client;
    std::string bucket;
    std::string prefix;  // the relative path, the folder's key prefix
    std::string folder;  // the absolute path
};

// Deletes every object under "<prefix>/" in the bucket; a sibling folder whose
// name merely begins with the prefix is left alone. A prefix of fewer than
// three non-empty parts names no VPC's folder: ValueError naming it, before
// anything is deleted.
void deleteFolder(const std::shared_ptr<aws::S3Client>& s3_client, const std::string& bucket,
                  const std::string& prefix);

// While one lives, the mirrors hold back the S3 copies of the files written
// in their folders, and send them in the order written at send(), when the
// outermost one ends, once a megabyte of them is held, or before a removal,
// a download or an upload. A pass that writes many backup files writes them
// one after another, instead of waiting for S3 between two of them. A held
// file is not on its folder's record until its copy is sent: a run stopped
// meanwhile leaves it as a run stopped just before writing it would (the
// next download removes it, and the pass writes it again). So no change may
// be made on the strength of a held file: send() first. Scopes may nest.
class HeldCopies {
  public:
    HeldCopies();
    ~HeldCopies();
    HeldCopies(const HeldCopies&) = delete;
    HeldCopies& operator=(const HeldCopies&) = delete;
    // Sends the copies held so far; a copy S3 refuses is handled as one sent
    // at once (an ERROR line, the file and the record forced to disk).
    void send();
};

// Stops every mirror this process started (tests).
void stopMirrorsForTests();

}  // namespace gatewarden::lib::s3
