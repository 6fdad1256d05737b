#pragma once
#include "FileUploadItem.h"

#include <functional>

using UploadUpdateCallback = std::function<void(const FileUploadItem &)>;

// What the manager sees of an upload task: the task's copy of its record and the callback
// through which every change of that copy is handed back.
class IFileUploadTask
{
public:
    virtual void StartUpload() = 0;
    virtual void ReStartUpload() = 0;
    virtual void StopUpload() = 0;
    virtual void SetUpdateCallback(UploadUpdateCallback callback) { m_callback = std::move(callback); }
    virtual void ClearUpdateCallback() { m_callback = nullptr; }
    virtual void SetUploadState(UploadState state) { m_item.upload_state = state; }
    virtual void SetUploadMessage(const QString &message) { m_item.upload_message = message; }
    virtual void SetUploadProgress(int progress) { m_item.upload_progress = progress; }
    virtual void NotifyUpdate()
    {
        if (m_callback)
            m_callback(m_item);
    }

    const FileUploadItem &Item() const { return m_item; }

protected:
    explicit IFileUploadTask(const FileUploadItem &item) : m_item(item) {}
    // Owners hold the concrete class through a shared pointer, which deletes it as such.
    ~IFileUploadTask() = default;

    FileUploadItem m_item;
    UploadUpdateCallback m_callback;
};
